// A small table-driven command-line parser: nested and hidden subcommands,
// global options with an environment fallback, long options and flags,
// positionals, ranged decimal numbers, fixed value lists, defaults, help and
// version output, and the usual exit statuses (0 for help and version, 2 for
// a command line that is not accepted).
//
// The parser never prints or exits by itself: it gives either the parsed
// values or an `Exit` that says what to print where and with which status.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qs::cmdline {

enum class ValueKind {
  flag,    // a switch without a value
  text,    // any UTF-8 text, the empty one included
  path,    // any bytes but the empty text
  number,  // an unsigned decimal number in [min, max]
  choice,  // exactly one of `choices`
};

struct Arg {
  std::string id;
  std::string long_name;   // empty for a positional
  std::string value_name;  // shown as <VALUE_NAME>
  std::string help;
  ValueKind kind = ValueKind::flag;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  std::vector<std::string> choices;
  std::optional<std::string> default_text;  // as typed on the command line
  std::string env;                          // environment fallback, if any
  bool required = false;
  bool global = false;  // accepted before or after any subcommand
  // A further rule for a text value: the reason it is refused, or nothing.
  std::function<std::optional<std::string>(const std::string&)> check;

  bool positional() const { return long_name.empty(); }
};

// Builders for the table rows.
Arg flag(std::string id, std::string long_name, std::string help = {});
Arg option(std::string id, std::string long_name, std::string value_name, ValueKind kind,
           std::string help = {});
Arg number(std::string id, std::string long_name, std::string value_name, std::uint64_t min,
           std::uint64_t max, std::string help = {});
Arg positional(std::string id, std::string value_name, ValueKind kind, std::string help = {});

struct Command {
  std::string name;
  std::string about;
  std::string version;  // non-empty only where --version is offered
  bool hidden = false;
  bool subcommand_required = false;  // help on standard error, status 2, when missing
  std::vector<Arg> args;
  std::vector<Command> subcommands;

  const Command* find_subcommand(std::string_view n) const;
};

// A parsed value: a flag, a text (text, path, choice) or a number.
using Value = std::variant<bool, std::string, std::uint64_t>;

struct Matches {
  std::map<std::string, Value, std::less<>> values;  // by id; flags always present
  std::string subcommand;                            // empty when none was given
  std::shared_ptr<Matches> sub;                      // its matches
};

// What the program should do instead of running a command.
struct Exit {
  int status = 0;
  bool to_stderr = false;
  std::string text;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// `args` excludes the program path; `bin_name` is the name shown in usage
// lines. Global options land in the top-level matches.
std::variant<Matches, Exit> parse(const Command& top, const std::vector<std::string>& args,
                                  const std::string& bin_name, const EnvLookup& env);

// The help text of `path` below `top` (an empty path is the top command).
std::string help_text(const Command& top, const std::vector<std::string>& path,
                      const std::string& bin_name, const EnvLookup& env);

// A command-line error in the parser's own layout, with the usage line of
// the top command: "error: {message}", the usage, the hint to use --help.
Exit usage_error(const Command& top, const std::string& bin_name, const std::string& message);

// Reads an unsigned decimal number: an optional "+", then digits only.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace qs::cmdline
