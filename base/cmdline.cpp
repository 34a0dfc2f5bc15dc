/*
 * Turns command-line words into either a tree of matched values or an Exit with text and status,
 * guided by a table of commands and arguments. The parser works one command level at a time: it
 * consumes that level's options and positionals, stops at a subcommand name, resolves the longer
 * path and descends. Values of global arguments given as options collect in the root's map at
 * whatever depth they were typed, and the environment is asked for the absent ones once the words
 * run out. Help and errors are built from the same resolved path, so they describe the level where
 * parsing stopped.
 */
#include "base/cmdline.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace qs::cmdline {

Arg flag(std::string id, std::string long_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  a.kind = ValueKind::flag;
  return a;
}

Arg option(std::string id, std::string long_name, std::string value_name, ValueKind kind,
           std::string help) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.kind = kind;
  return a;
}

Arg number(std::string id, std::string long_name, std::string value_name, std::uint64_t min,
           std::uint64_t max, std::string help) {
  // The range has to be set here: option() alone leaves min and max at 0, which would accept
  // nothing but 0.
  Arg a = option(std::move(id), std::move(long_name), std::move(value_name), ValueKind::number,
                 std::move(help));
  a.min = min;
  a.max = max;
  return a;
}

Arg positional(std::string id, std::string value_name, ValueKind kind, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.kind = kind;
  return a;
}

// Matches the exact name, hidden commands included, and gives null when there is none. The pointer
// refers into this command's own vector, so it holds only while that vector is unchanged.
const Command* Command::find_subcommand(std::string_view n) const {
  for (const auto& c : subcommands) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // One sign is dropped at most: "+5" reads as 5, while "+" alone is left empty and "++5" fails at
  // its second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v at 1844674407370955161, a next
    // digit of 5 gives a limit equal to v and yields the largest 64-bit value; a 6 lowers the
    // limit to 1844674407370955160 and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// One level of the command path with the arguments it accepts.
struct Level {
  // Points into the caller's command table, as the argument pointers below do; that table must
  // outlive the level.
  const Command* command;
  // The globals of its ancestors, then its own arguments: a global option was
  // added to the definition before any subcommand, so help lists it first.
  std::vector<const Arg*> args;
};

std::string arg_display(const Arg& a) {
  if (a.positional()) return fmt::format("<{}>", a.value_name);
  if (a.kind == ValueKind::flag) return "--" + a.long_name;
  return fmt::format("--{} <{}>", a.long_name, a.value_name);
}

// Builds the usage from the last level: options that may be left out collapse into [OPTIONS],
// required ones are spelled out, then positionals, then the subcommand slot. For bin name "app"
// and path top, add, this can give "app add [OPTIONS] --name <NAME> <FILE>". The loop starts at 1
// because the bin name stands for the top command.
std::string usage_line(const std::vector<Level>& path, const std::string& bin_name) {
  std::string out = bin_name;
  for (std::size_t i = 1; i < path.size(); ++i) out += " " + path[i].command->name;
  const Level& here = path.back();
  bool has_optional = false;
  for (const Arg* a : here.args) {
    if (!a->positional() && !a->required) has_optional = true;
  }
  if (has_optional) out += " [OPTIONS]";
  for (const Arg* a : here.args) {
    if (!a->positional() && a->required) out += " " + arg_display(*a);
  }
  for (const Arg* a : here.args) {
    if (!a->positional()) continue;
    out += a->required ? fmt::format(" <{}>", a->value_name) : fmt::format(" [{}]", a->value_name);
  }
  if (!here.command->subcommands.empty()) {
    out += here.command->subcommand_required ? " <COMMAND>" : " [COMMAND]";
  }
  return out;
}

// Gives the top level plus one level for each name that resolves, and stops quietly at the first
// unknown name. The result therefore holds at least one level, which the callers that use
// path.back() rely on.
std::vector<Level> resolve_path(const Command& top, const std::vector<std::string>& names) {
  std::vector<Level> path;
  std::vector<const Arg*> globals;
  const Command* c = &top;
  for (std::size_t i = 0;; ++i) {
    Level l{c, {}};
    for (const Arg* g : globals) l.args.push_back(g);
    for (const auto& a : c->args) l.args.push_back(&a);
    // Collected after this level's own list is built, so a command's global arguments appear once
    // on its own level and are inherited only by those below it.
    for (const auto& a : c->args) {
      if (a.global) globals.push_back(&a);
    }
    path.push_back(std::move(l));
    if (i >= names.size()) break;
    const Command* next = c->find_subcommand(names[i]);
    if (!next) break;
    c = next;
  }
  return path;
}

void append_rows(std::string& out, const std::string& title,
                 const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  // The second column starts two spaces after the longest first cell: with "add" and "remove" the
  // width is 6, so "add" is followed by 5 spaces. Widths are counted in bytes. A row without a
  // description gets no padding.
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  out += "\n" + title + ":\n";
  for (const auto& r : rows) {
    std::string line = "  " + r.first;
    if (!r.second.empty()) {
      line += std::string(width - r.first.size() + 2, ' ');
      line += r.second;
    }
    out += line + "\n";
  }
}

std::string decorated_help(const Arg& a, const EnvLookup& env) {
  std::string text = a.help;
  auto add = [&](const std::string& d) {
    if (!text.empty()) text += ' ';
    text += d;
  };
  if (!a.env.empty()) {
    // An empty lookup function is allowed and counts as an unset variable; the name is then shown
    // with nothing after the equals sign.
    const auto v = env ? env(a.env) : std::nullopt;
    add(fmt::format("[env: {}={}]", a.env, v ? utf8_lossy(*v) : std::string()));
  }
  if (a.default_text) add(fmt::format("[default: {}]", *a.default_text));
  if (a.kind == ValueKind::choice) {
    std::string joined;
    for (const auto& c : a.choices) joined += (joined.empty() ? "" : ", ") + c;
    add(fmt::format("[possible values: {}]", joined));
  }
  return text;
}

std::string help_for(const std::vector<Level>& path, const std::string& bin_name,
                     const EnvLookup& env) {
  const Level& here = path.back();
  const Command& c = *here.command;
  std::string out;
  if (!c.about.empty()) out += c.about + "\n\n";
  out += "Usage: " + usage_line(path, bin_name) + "\n";

  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto& s : c.subcommands) {
    if (!s.hidden) commands.emplace_back(s.name, s.about);
  }
  // Depends on the full list, not the visible rows, so a command whose subcommands are all hidden
  // still lists "help".
  if (!c.subcommands.empty()) {
    commands.emplace_back("help", "Print this message or the help of the given subcommand(s)");
  }
  append_rows(out, "Commands", commands);

  std::vector<std::pair<std::string, std::string>> positionals;
  for (const Arg* a : here.args) {
    if (!a->positional()) continue;
    positionals.emplace_back(a->required ? fmt::format("<{}>", a->value_name)
                                         : fmt::format("[{}]", a->value_name),
                             decorated_help(*a, env));
  }
  append_rows(out, "Arguments", positionals);

  std::vector<std::pair<std::string, std::string>> options;
  for (const Arg* a : here.args) {
    if (a->positional()) continue;
    // The four spaces take the place of "-h, ", which lines the long names up with "--help".
    options.emplace_back("    " + arg_display(*a), decorated_help(*a, env));
  }
  options.emplace_back("-h, --help", "Print help");
  if (!c.version.empty()) options.emplace_back("-V, --version", "Print version");
  append_rows(out, "Options", options);
  return out;
}

Exit error_exit(const std::vector<Level>& path, const std::string& bin_name,
                const std::string& message) {
  return Exit{2, true,
              fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n",
                          message, usage_line(path, bin_name))};
}

// Checks one value against its argument's kind; gives the parsed value or
// the reason it was refused.
std::variant<Value, std::string> check_value(const Arg& a, const std::string& text) {
  if (a.kind != ValueKind::path && !is_valid_utf8(text)) return std::string("invalid UTF-8");
  switch (a.kind) {
    case ValueKind::flag:
      return Value(true);
    case ValueKind::text:
      if (a.check) {
        if (auto why = a.check(text)) return *why;
      }
      return Value(text);
    case ValueKind::path:
      if (text.empty()) return std::string("a path must not be empty");
      return Value(text);
    case ValueKind::number: {
      const auto v = parse_decimal(text);
      if (!v) {
        if (text.empty()) return std::string("a number is required");
        // Tells a number too large for 64 bits from text that is no number. Twenty nines are all
        // digits, so they get the range message, printed from the text because no parsed value
        // exists; "12x" and a lone "+" get the other one.
        std::string digits = text.front() == '+' ? text.substr(1) : text;
        const bool all_digits =
            !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                           [](char ch) { return ch >= '0' && ch <= '9'; });
        if (all_digits) return fmt::format("{} is not in {}..={}", text, a.min, a.max);
        return std::string("not a decimal whole number");
      }
      if (*v < a.min || *v > a.max) return fmt::format("{} is not in {}..={}", *v, a.min, a.max);
      return Value(*v);
    }
    case ValueKind::choice:
      for (const auto& c : a.choices) {
        if (c == text) return Value(text);
      }
      // The reason stays empty because invalid_value_message lists the possible values for a
      // choice instead of printing it.
      return std::string();
  }
  return std::string("unknown value kind");
}

std::string invalid_value_message(const Arg& a, const std::string& text, const std::string& why) {
  // The value is shown escaped: it must not drive the terminal.
  const std::string shown = escape_controls(utf8_lossy(text));
  // The reason is recognised by its wording, so this literal must stay identical to the one in
  // check_value.
  if (why == "invalid UTF-8") return "invalid UTF-8 was detected";
  if (a.kind == ValueKind::choice) {
    std::string joined;
    for (const auto& c : a.choices) joined += (joined.empty() ? "" : ", ") + c;
    return fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", shown,
                       arg_display(a), joined);
  }
  return fmt::format("invalid value '{}' for '{}': {}", shown, arg_display(a), why);
}

// Does a command-line word look like an option rather than a value?
bool looks_like_option(const std::string& w) {
  if (w.size() < 2 || w[0] != '-') return false;
  if (w[1] == '-') return true;
  return !(w[1] >= '0' && w[1] <= '9');
}

// Holds only references to its inputs, so they must outlive it; parse() builds one and runs it
// within a single expression.
class Parser {
 public:
  Parser(const Command& top, const std::vector<std::string>& args, const std::string& bin_name,
         const EnvLookup& env)
      : top_(top), args_(args), bin_(bin_name), env_(env) {}

  std::variant<Matches, Exit> run() {
    Matches root;
    std::vector<Level> path = resolve_path(top_, {});
    std::size_t i = 0;
    Matches* current = &root;
    std::vector<std::string> names;
    // Stays bound to the root's map while current moves down to the nested matches.
    std::map<std::string, Value, std::less<>>& globals = root.values;
    while (true) {
      // The index is passed by reference and is the one cursor over the words: on return without
      // an Exit it stands on a subcommand name or past the end.
      auto r = parse_level(path, i, *current, globals);
      if (r) return *r;
      if (i >= args_.size()) break;
      // A subcommand starts here.
      const std::string& name = args_[i];
      const Command* here = path.back().command;
      // Tested before the table is searched, so "help" is taken as the built-in wherever a level
      // hands over a bare word.
      if (name == "help") return help_subcommand(path, i + 1);
      const Command* next = here->find_subcommand(name);
      if (!next) {
        return error_exit(path, bin_, fmt::format("unrecognized subcommand '{}'", utf8_lossy(name)));
      }
      names.push_back(name);
      // Resolved again from the top, so the new level inherits the global arguments of its
      // ancestors.
      path = resolve_path(top_, names);
      current->subcommand = name;
      current->sub = std::make_shared<Matches>();
      current = current->sub.get();
      ++i;
    }
    // Globals from the environment, then defaults of globals.
    for (const Arg* g : global_args()) {
      // A value typed on the command line wins over the environment. This has to wait until the
      // whole line is parsed, since a global option may follow any subcommand.
      if (globals.count(g->id)) continue;
      if (!g->env.empty() && env_) {
        if (auto v = env_(g->env)) {
          auto checked = check_value(*g, *v);
          // A bad value from the environment ends the parse with the same message as a typed one.
          if (auto* why = std::get_if<std::string>(&checked)) {
            return error_exit(path, bin_, invalid_value_message(*g, *v, *why));
          }
          globals[g->id] = std::get<Value>(checked);
          continue;
        }
      }
      if (g->kind == ValueKind::flag) globals[g->id] = false;
    }
    return root;
  }

 private:
  std::vector<const Arg*> global_args() const {
    std::vector<const Arg*> out;
    for (const auto& a : top_.args) {
      if (a.global) out.push_back(&a);
    }
    return out;
  }

  // Parses the words of one command level, up to the first subcommand name.
  // Gives an Exit when the parse ends here.
  std::optional<Exit> parse_level(const std::vector<Level>& path, std::size_t& i, Matches& m,
                                  std::map<std::string, Value, std::less<>>& globals) {
    const Level& here = path.back();
    const Command& c = *here.command;
    std::size_t next_positional = 0;
    std::vector<const Arg*> positionals;
    for (const Arg* a : here.args) {
      if (a->positional()) positionals.push_back(a);
    }
    bool only_positionals = false;
    // Chooses the map for an option. As global ones share the root's map, the repeat check below
    // spans levels: the same global option before and after a subcommand counts as given twice.
    auto store = [&](const Arg& a) -> std::map<std::string, Value, std::less<>>& {
      return a.global ? globals : m.values;
    };
    for (; i < args_.size(); ++i) {
      const std::string& w = args_[i];
      // Only the first "--" is a separator; a second one is an ordinary positional word.
      if (!only_positionals && w == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && w.size() > 2 && w.compare(0, 2, "--") == 0) {
        std::string name = w.substr(2);
        std::optional<std::string> inline_value;
        // Splits at the first equals sign: "--set=a=b" gives the name "set" and the value "a=b".
        // "--set=" carries an empty value, which is not the same as a missing one.
        if (auto eq = name.find('='); eq != std::string::npos) {
          inline_value = name.substr(eq + 1);
          name.resize(eq);
        }
        // Answered as soon as it is reached: mistakes earlier on the line are reported first,
        // while required arguments still missing do not matter.
        if (name == "help" && !inline_value) return Exit{0, false, help_for(path, bin_, env_)};
        if (name == "version" && !inline_value && !c.version.empty()) {
          return Exit{0, false, fmt::format("{} {}\n", top_.name, c.version)};
        }
        const Arg* a = nullptr;
        // The search runs on to the last match. Inherited arguments come first in the list, so a
        // command's own option takes precedence over an inherited one with the same long name.
        for (const Arg* x : here.args) {
          if (!x->positional() && x->long_name == name) a = x;
        }
        if (!a) {
          return error_exit(path, bin_, fmt::format("unexpected argument '{}' found", utf8_lossy(w)));
        }
        auto& dest = store(*a);
        if (dest.count(a->id)) {
          return error_exit(path, bin_,
                            fmt::format("the argument '{}' cannot be used multiple times",
                                        arg_display(*a)));
        }
        if (a->kind == ValueKind::flag) {
          if (inline_value) {
            return error_exit(path, bin_,
                              fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                          utf8_lossy(*inline_value), arg_display(*a)));
          }
          dest[a->id] = true;
          continue;
        }
        std::string text;
        if (inline_value) {
          text = *inline_value;
        } else if (i + 1 < args_.size() && !looks_like_option(args_[i + 1])) {
          // Consumes the next word even if it is also a subcommand name; the loop's own step then
          // moves past it.
          text = args_[++i];
        } else {
          return error_exit(path, bin_,
                            fmt::format("a value is required for '{}' but none was supplied",
                                        arg_display(*a)));
        }
        auto checked = check_value(*a, text);
        if (auto* why = std::get_if<std::string>(&checked)) {
          return error_exit(path, bin_, invalid_value_message(*a, text, *why));
        }
        dest[a->id] = std::get<Value>(checked);
        continue;
      }
      if (!only_positionals && w.size() >= 2 && w[0] == '-' && w != "-") {
        if (w == "-h") return Exit{0, false, help_for(path, bin_, env_)};
        if (w == "-V" && !c.version.empty()) {
          return Exit{0, false, fmt::format("{} {}\n", top_.name, c.version)};
        }
        return error_exit(path, bin_, fmt::format("unexpected argument '{}' found", utf8_lossy(w)));
      }
      // In a command that has subcommands, the first bare word ends the level, so its positionals
      // can be given only after "--".
      if (!only_positionals && !c.subcommands.empty() && next_positional == 0) {
        break;  // a subcommand name (or an unknown one); the caller handles it
      }
      if (next_positional >= positionals.size()) {
        return error_exit(path, bin_, fmt::format("unexpected argument '{}' found", utf8_lossy(w)));
      }
      const Arg& a = *positionals[next_positional++];
      auto checked = check_value(a, w);
      if (auto* why = std::get_if<std::string>(&checked)) {
        return error_exit(path, bin_, invalid_value_message(a, w, *why));
      }
      m.values[a.id] = std::get<Value>(checked);
    }

    const bool at_subcommand = i < args_.size();
    // Required arguments of this level, in definition order.
    std::vector<std::string> missing;
    // Runs before the caller descends, so a parent's missing argument is reported before the
    // subcommand's own words are looked at.
    for (const Arg* a : here.args) {
      if (a->global || !a->required) continue;
      if (!m.values.count(a->id)) missing.push_back(arg_display(*a));
    }
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (const auto& s : missing) msg += "\n  " + s;
      return error_exit(path, bin_, msg);
    }
    // Defaults and absent flags of this level.
    for (const Arg* a : here.args) {
      if (a->global || m.values.count(a->id)) continue;
      if (a->kind == ValueKind::flag) {
        m.values[a->id] = false;
      } else if (a->default_text) {
        // The default goes through the same check as typed text to get its proper type: "8" for a
        // number is stored as the integer 8.
        auto checked = check_value(*a, *a->default_text);
        if (auto* v = std::get_if<Value>(&checked)) m.values[a->id] = *v;
      }
    }
    // Comes after the check for required arguments, so a missing argument is reported ahead of a
    // missing subcommand.
    if (!at_subcommand && c.subcommand_required) {
      return Exit{2, true, help_for(path, bin_, env_)};
    }
    return std::nullopt;
  }

  // `help [names…]`: the help of the named command below the current one.
  Exit help_subcommand(std::vector<Level> path, std::size_t i) {
    std::vector<std::string> names;
    for (std::size_t k = 1; k < path.size(); ++k) names.push_back(path[k].command->name);
    for (; i < args_.size(); ++i) {
      const Command* next = path.back().command->find_subcommand(args_[i]);
      if (!next) {
        return error_exit(path, bin_,
                          fmt::format("unrecognized subcommand '{}'", utf8_lossy(args_[i])));
      }
      names.push_back(args_[i]);
      path = resolve_path(top_, names);
    }
    return Exit{0, false, help_for(path, bin_, env_)};
  }

  const Command& top_;
  const std::vector<std::string>& args_;
  const std::string& bin_;
  const EnvLookup& env_;
};

}  // namespace

std::variant<Matches, Exit> parse(const Command& top, const std::vector<std::string>& args,
                                  const std::string& bin_name, const EnvLookup& env) {
  return Parser(top, args, bin_name, env).run();
}

// An unknown name in the path is no error here: the help is that of the deepest command that
// resolved.
std::string help_text(const Command& top, const std::vector<std::string>& path,
                      const std::string& bin_name, const EnvLookup& env) {
  return help_for(resolve_path(top, path), bin_name, env);
}

// For errors found outside the parser; the empty path resolves to the top level alone.
Exit usage_error(const Command& top, const std::string& bin_name, const std::string& message) {
  return error_exit(resolve_path(top, {}), bin_name, message);
}

}  // namespace qs::cmdline
