// The entry of quillstone-client: logging first, the start line, the command
// line, then one mode per process (decode self-test, probe, home window,
// sign-in completion, headless receiver or session window) on one async
// runtime built once the mode is known, and the exit status: 0 on success
// (help and version included), 1 when the mode failed, 2 for a command line
// that is not accepted. A window run reports a failure in an alert, every
// other run in an "Error: " line on standard error.
//
// The modes themselves belong to other modules; main reaches them through
// `Modes`, which the program wires (viewer/main/main.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "viewer/app/cli.h"
#include "viewer/app/launch_options.h"

namespace qs {
class Runtime;
}

namespace qs::viewer {

struct Grant;  // a checked session grant (the account module's)

namespace entry {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The first 22 bytes of a sign-in callback link.
inline constexpr std::string_view kSignInPrefix = "quillstone://signed-in";
// The longest session id a grant may carry.
inline constexpr std::size_t kMaxSessionIdBytes = 64;
// The longest link line read from standard input (its line end not counted).
inline constexpr std::size_t kMaxLinkLineBytes = 1u << 20;

// What main checks of a grant before a session starts.
struct GrantFacts {
  std::string session_id;
  std::string realtime_url;
};

// The modes and services of other modules, one member each.
struct Modes {
  // grant::from_link: a connect link into a grant.
  std::function<Result<std::shared_ptr<const Grant>>(const std::string& link)> from_link;
  // account::authorize_link: the link checked against the signed-in
  // account; gives the grant to use.
  std::function<Result<std::shared_ptr<const Grant>>(const std::string& link, std::shared_ptr<const Grant> grant)>
      authorize_link;
  // The grant's session id and realtime service address.
  std::function<GrantFacts(const Grant& grant)> grant_facts;
  // account::complete: finishes a browser sign-in with the whole link.
  std::function<Result<void>(const std::string& link)> complete_sign_in;
  // probe::run, on the runtime until it finishes.
  std::function<Result<void>(Runtime& runtime, const LaunchOptions& options, std::uint64_t seconds)> probe;
  // main::headless, on the runtime until it finishes.
  std::function<Result<void>(Runtime& runtime, std::shared_ptr<const Grant> grant, const LaunchOptions& options,
                             std::uint64_t seconds, const std::optional<std::string>& dump)>
      headless;
  // main::run_window: the windowed application (no grant: the home window). Takes
  // the runtime and the main thread; does not return while the app runs.
  std::function<Result<void>(std::unique_ptr<Runtime> runtime, std::shared_ptr<const Grant> grant,
                             const LaunchOptions& options)>
      window;
  // macos::selftest_decode: the decode self-test of an Annex B file.
  std::function<Result<void>(const std::string& path)> selftest_decode;
  // qs_hevc_supported: whether this computer decodes H.265.
  std::function<bool()> hevc_supported;
  // The TLS client's crypto provider (its own failure is ignored).
  std::function<void()> install_crypto_provider;
  // The one multi-threaded runtime (one worker per processor core).
  std::function<Result<std::unique_ptr<Runtime>>()> build_runtime;
};

// The process's streams and outputs as `run` uses them.
struct Io {
  int stdin_fd = 0;
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  std::function<void(std::string_view)> alert;
  // "Details are in {log}" or "No log file could be written.".
  std::function<std::string()> details;
  // The environment (QUILLSTONE_DISABLE_HEVC).
  std::function<std::optional<std::string>(const std::string&)> env;
};

// Whether H.265 may be offered: never headless; not when
// QUILLSTONE_DISABLE_HEVC is present (even empty); else the decoder's answer.
bool hevc_allowed(bool headless, bool disable_variable_present, const std::function<bool()>& supported);

// The session options of the command line.
LaunchOptions launch_options(const Cli& cli, bool hevc);

// One line of standard input: up to and including the first line end, or
// to the end of input; at most kMaxLinkLineBytes before the line end; UTF-8;
// Unicode white space trimmed from both ends.
Result<std::string> read_link_line(int fd);

// True for a sign-in callback: at least 22 bytes, the first exactly
// "quillstone://signed-in".
bool is_sign_in_link(std::string_view link);

// The runtime with one worker per processor core.
Result<std::unique_ptr<Runtime>> default_runtime();

// From the parsed command line on: parse, dispatch, report; gives the exit
// status. `args` are the arguments after the program name, as text.
int run(const std::vector<std::string>& args, const Modes& modes, const Io& io);

// The whole process: logging, panic hook, alert, start line, then `run` on
// the main thread (a panic that reaches it ends the process with 101).
int main(int argc, char** argv, Modes modes);

}  // namespace entry
}  // namespace qs::viewer
