/*
 * Turns the process's arguments into one run of one mode and an exit status. main sets up logging
 * and the real streams, then calls run under the panic guard; run parses the arguments and hands
 * an accepted command line to a Dispatch, which picks the mode and maps its Result to 0 or 1. When
 * a link gives a grant, the runtime is built only after the grant has passed its checks. Error
 * texts are redacted before they reach the log or the user.
 */
#include "viewer/main/entry.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "base/env.h"
#include "base/log.h"
#include "base/unicode_space.h"
#include "base/utf8.h"
#include "program/config_folder.h"
#include "program/console.h"
#include "program/logging.h"
#include "viewer/app/edition.h"
#include "viewer/app/logging.h"
#include "viewer/app/panic.h"
#include "viewer/app/redact.h"
#include "viewer/app/window_entry.h"

namespace qs::viewer::entry {
namespace {

constexpr const char* kTarget = "quillstone_client";
constexpr const char* kDisableHevc = "QUILLSTONE_DISABLE_HEVC";

std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// Takes off every trailing CR and LF, so "usage\r\n\n" becomes "usage"; run then puts exactly one
// line end back.
std::string_view without_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// One run of one mode: what it reads of the command line and how it reports.
class Dispatch {
 public:
  // Keeps references only, so all three arguments must outlive the object. A sign-in link without
  // the three other modes counts as a window run.
  Dispatch(const Cli& cli, const Modes& modes, const Io& io)
      : cli_(cli), modes_(modes), io_(io), window_run_(!cli.headless && !cli.probe && !cli.selftest_decode) {}

  int go() {
    const Result<void> outcome = choose_and_run();
    if (outcome) {
      QS_INFO(kTarget, "exit");
      return kExitSuccess;
    }
    return report_failure(outcome.error());
  }

 private:
  // The order of the tests is the precedence: if both a self-test and a probe are set here, the
  // self-test runs and the probe is not looked at.
  Result<void> choose_and_run() {
    if (cli_.selftest_decode) return modes_.selftest_decode(*cli_.selftest_decode);
    const bool hevc = hevc_allowed(cli_.headless.has_value(), io_.env(kDisableHevc).has_value(),
                                   modes_.hevc_supported);
    const LaunchOptions options = launch_options(cli_, hevc);
    if (cli_.probe) {
      auto runtime = QS_TRY(modes_.build_runtime());
      return modes_.probe(*runtime, options, *cli_.probe);
    }
    std::optional<std::string> link;
    // Either flag makes standard input the source, and cli_.link is then not read. An empty line
    // gives an empty link, not a missing one, so it goes on to from_link instead of opening the
    // home window.
    if (cli_.link_stdin || cli_.home_grant_stdin) {
      auto line = read_link_line(io_.stdin_fd);
      if (!line) return fail(line.error().context("reading the link"));
      link = std::move(*line);
    } else {
      link = cli_.link;
    }
    if (!link) {
      if (cli_.headless) return fail("pass a quillstone:// connect link");
      auto runtime = QS_TRY(modes_.build_runtime());
      return modes_.window(std::move(runtime), nullptr, options);
    }
    // Tested before from_link, so a sign-in link ends the run here, without a grant or a runtime.
    if (is_sign_in_link(*link)) return finish_sign_in(*link);
    std::shared_ptr<const Grant> grant = QS_TRY(modes_.from_link(*link));
    // With home_grant_stdin the grant stays as from_link gave it; otherwise authorize_link takes
    // it and returns the one to use.
    if (!cli_.home_grant_stdin) grant = QS_TRY(modes_.authorize_link(*link, std::move(grant)));
    QS_TRY(check(*grant));
    auto runtime = QS_TRY(modes_.build_runtime());
    if (cli_.headless) return modes_.headless(*runtime, std::move(grant), options, *cli_.headless, cli_.dump);
    return modes_.window(std::move(runtime), std::move(grant), options);
  }

  // The id is measured in bytes: 64 pass, 65 fail. parse_uri checks syntax only and needs a
  // scheme, so "host/path" is refused.
  Result<void> check(const Grant& grant) const {
    const GrantFacts facts = modes_.grant_facts(grant);
    if (facts.session_id.size() > kMaxSessionIdBytes) return fail("session id too long");
    auto url = boost::urls::parse_uri(facts.realtime_url);
    if (!url) return fail(Error(url.error().message()).context("invalid realtime URL"));
    return {};
  }

  // Hands the failure back after the alert, so go still ends with the failure status.
  Result<void> finish_sign_in(const std::string& link) {
    auto done = modes_.complete_sign_in(link);
    if (!done) {
      io_.alert(fmt::format("Quillstone could not finish signing in: {}.",
                            logging::redact_text(done.error().to_string())));
      return done;
    }
    QS_INFO(kTarget, "signed in: the home window lists the computers");
    return {};
  }

  // Log and user get the same redacted text; the raw error is not written here.
  int report_failure(const Error& error) {
    const std::string text = logging::redact_text(error.to_string());
    QS_ERROR(kTarget, "could not start: {}", text);
    if (window_run_) {
      io_.alert(fmt::format("Quillstone could not start: {}\n\n{}", text, io_.details()));
    } else {
      io_.err(fmt::format("Error: {}\n", text));
    }
    return kExitFailure;
  }

  const Cli& cli_;
  const Modes& modes_;
  const Io& io_;
  // Fixed from the command line before any step can fail, so the way of reporting does not depend
  // on where the run stopped.
  const bool window_run_;
};

}  // namespace

// The refusals come first, so the decoder is not asked when the answer is already no. An unset
// `supported` counts as no.
bool hevc_allowed(bool headless, bool disable_variable_present, const std::function<bool()>& supported) {
  if (headless || disable_variable_present) return false;
  return supported && supported();
}

// The one height option fills two fields: 1080 gives auto_height 1080 and max_height 1080. Fields
// not set here keep their LaunchOptions defaults.
LaunchOptions launch_options(const Cli& cli, bool hevc) {
  LaunchOptions o;
  o.display = cli.viewer_display;
  o.bind = cli.bind;
  o.max_fps = cli.fps;
  o.auto_height = cli.height;
  o.max_height = cli.height;
  o.max_bitrate_kbps = cli.bitrate_kbps;
  o.hevc = hevc;
  o.prefer_h264 = false;
  o.non_mac_host = true;
  return o;
}

// End of input ends the line too, so empty input gives an empty string and no error.
Result<std::string> read_link_line(int fd) {
  std::string line;
  char c;
  // Byte by byte: nothing after the line end is taken from the stream.
  while (true) {
    const ssize_t n = ::read(fd, &c, 1);
    // A signal handled during the read is no failure; the same byte is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) break;
    if (c == '\n') {
      line += c;
      break;
    }
    // Checked after the line end: 1,048,576 bytes followed by a line feed are accepted, one more
    // byte before it is not.
    if (line.size() >= kMaxLinkLineBytes) return fail("the line is longer than 1 MiB");
    line += c;
  }
  if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  // Also removes the line feed kept above and a CR before it.
  return std::string(trim_unicode_white_space(line));
}

bool is_sign_in_link(std::string_view link) {
  return link.size() >= kSignInPrefix.size() && link.substr(0, kSignInPrefix.size()) == kSignInPrefix;
}

// Starting a thread throws std::system_error when the system refuses it; that becomes an ordinary
// failure, while other exceptions pass through.
Result<std::unique_ptr<Runtime>> default_runtime() {
  try {
    return std::make_unique<Runtime>();
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
}

int run(const std::vector<std::string>& args, const Modes& modes, const Io& io) {
  auto parsed = cli::parse(args);
  // The parser asks for an exit both for texts such as help (status 0) and for refused arguments.
  if (auto* exit = std::get_if<cmdline::Exit>(&parsed)) {
    if (exit->status == 0) {
      io.out(exit->text);
      return kExitSuccess;
    }
    const std::string text = logging::redact_text(without_line_end(exit->text));
    QS_ERROR(kTarget, "invalid arguments: {}", text);
    io.err(text + "\n");
    // The alert shows only the first line; the whole text is in the log and on standard error.
    io.alert(fmt::format("Quillstone could not start: the link or arguments are not valid.\n\n{}\n\n{}",
                         first_line(text), io.details()));
    return kExitUsage;
  }
  if (modes.install_crypto_provider) modes.install_crypto_provider();
  return Dispatch(std::get<Cli>(parsed), modes, io).go();
}

int main(int argc, char** argv, Modes modes) {
  // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  logging::set_thread_name("main");
  // 1. The log file, before anything else.
  std::shared_ptr<logging::LogFile> file;
  // Without a home folder or an openable log file, `file` stays empty and the run goes on.
  if (auto home = program::home_folder()) {
    if (auto opened = logging::LogFile::open(logging::log_path_in(*home))) file = std::move(*opened);
  }
  if (file) logging::LOG.set(file);
  // 2. The pipeline, 3. the panic hook, 4. the alert.
  (void)logging::install_pipeline(env_value(logging::kFilterVariable), program::colour_from(env_value("NO_COLOR")),
                                  file);
  logging::install_panic_hook();
  logging::ALERT.set(macos::alert);
  // 5. The arguments as text, 6. the start line.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8_lossy(argv[i]));
  logging::log_start(start_line_text(current_edition()), args);

  Io io;
  io.stdin_fd = STDIN_FILENO;
  io.out = [](std::string_view text) { program::write_stream(stdout, text); };
  io.err = logging::write_stderr;
  io.alert = logging::alert;
  io.details = logging::details_text;
  io.env = [](const std::string& name) { return env_value(name); };
  if (!modes.build_runtime) modes.build_runtime = default_runtime;
  // Preset to the panic status, so it stands if the guarded call ends before run has returned a
  // value.
  int status = logging::kExitPanic;
  logging::run_guarded([&] { status = run(args, modes, io); });
  return status;
}

}  // namespace qs::viewer::entry
