// The quillstone-client program: wires the modes of the other modules into
// the entry point.
#include <memory>

#include "base/async.h"
#include "platform/linux/stderr_alert.h"
#include "viewer/app/account.h"
#include "viewer/app/grant.h"
#include "viewer/app/settings.h"
#include "viewer/app/sign_in.h"
#include "viewer/app/window_entry.h"
#include "viewer/macos/selftest_decode.h"
#include "viewer/main/entry.h"
#include "viewer/main/headless.h"
#include "viewer/main/probe.h"
#include "viewer/main/window_run.h"
#include "viewer/media/video_decode.h"

namespace {

using qs::viewer::Grant;
using qs::viewer::LaunchOptions;

// None of these lambdas captures anything: each adapts a module's function to the signature that
// Modes declares, and failures travel on as the module's own error.
qs::viewer::entry::Modes modes() {
  qs::viewer::entry::Modes m;
  m.from_link = [](const std::string& link) -> qs::Result<std::shared_ptr<const Grant>> {
    auto grant = qs::viewer::grant::from_link(link);
    if (!grant) return qs::fail(std::move(grant).error());
    // The grant is moved into a shared const object, so its holders keep one immutable grant alive
    // together instead of copying it.
    return std::make_shared<const Grant>(std::move(*grant));
  };
  // The link text goes unused here; the request rests on the grant already made from it, which
  // must not be null because it is dereferenced.
  m.authorize_link = [](const std::string&, std::shared_ptr<const Grant> link_grant)
      -> qs::Result<std::shared_ptr<const Grant>> {
    auto grant = qs::viewer::account::authorize_link(*link_grant);
    if (!grant) return qs::fail(std::move(grant).error());
    return std::make_shared<const Grant>(std::move(*grant));
  };
  m.grant_facts = [](const Grant& grant) {
    return qs::viewer::entry::GrantFacts{grant.session, grant.realtime.url};
  };
  m.complete_sign_in = [](const std::string& link) -> qs::Result<void> {
    auto done = qs::viewer::account::complete(link);
    if (!done) return qs::fail(std::move(done).error());
    return {};
  };
  m.probe = [](qs::Runtime& runtime, const LaunchOptions& options, std::uint64_t seconds) {
    return qs::viewer::main::run_probe(runtime, options, seconds);
  };
  m.headless = [](qs::Runtime& runtime, std::shared_ptr<const Grant> grant, const LaunchOptions& options,
                  std::uint64_t seconds, const std::optional<std::string>& dump) {
    // Headless mode needs a grant, unlike window mode, where a null one selects the home window.
    // The shared_ptr parameter keeps the grant alive until run_headless returns.
    return qs::viewer::main::run_headless(runtime, *grant, options, seconds, dump);
  };
  m.window = qs::viewer::main::run_window;
  m.selftest_decode = [](const std::string& path) { return qs::viewer::macos::selftest_decode(path); };
  m.hevc_supported = [] { return qs::viewer::qs_hevc_supported() != 0; };
  // OpenSSL needs no provider installed before its first TLS connection.
  m.install_crypto_provider = [] {};
  m.build_runtime = qs::viewer::entry::default_runtime;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the account setup and the entry point run, so the layer is already in place for
  // whatever they do.
  qs::viewer::macos::set_alert_layer(std::make_shared<qs::platform::linux_impl::StderrAlert>());
  // Sign-in keeps its pending record beside the settings file.
  auto setup = qs::viewer::account::default_setup();
  setup.app_folder = qs::viewer::settings::app_folder;
  // This has to come before entry::main, because the authorize_link and complete_sign_in modes
  // both go through the account module configured here.
  qs::viewer::account::configure(std::move(setup));
  return qs::viewer::entry::main(argc, argv, modes());
}
