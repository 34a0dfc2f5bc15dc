// The quillstone-client program: wires the modes of the other modules into
// the entry point. Modes whose module is not part of this build fail with a
// clear error instead.
#include <memory>

#include "base/async.h"
#include "platform/linux/stderr_alert.h"
#include "viewer/app/window_entry.h"
#include "viewer/main/entry.h"

namespace {

using qs::viewer::Grant;
using qs::viewer::LaunchOptions;

qs::Error unavailable(const char* what) { return qs::Error(std::string(what) + " is not available in this build"); }

qs::viewer::entry::Modes modes() {
  qs::viewer::entry::Modes m;
  m.from_link = [](const std::string&) -> qs::Result<std::shared_ptr<const Grant>> {
    return qs::fail(unavailable("reading a connect link"));
  };
  m.authorize_link = [](const std::string&, std::shared_ptr<const Grant>) -> qs::Result<std::shared_ptr<const Grant>> {
    return qs::fail(unavailable("checking a link against the account"));
  };
  m.grant_facts = [](const Grant&) { return qs::viewer::entry::GrantFacts{}; };
  m.complete_sign_in = [](const std::string&) -> qs::Result<void> {
    return qs::fail(unavailable("finishing a sign-in"));
  };
  m.probe = [](qs::Runtime&, const LaunchOptions&, std::uint64_t) -> qs::Result<void> {
    return qs::fail(unavailable("the probe benchmark"));
  };
  m.headless = [](qs::Runtime&, std::shared_ptr<const Grant>, const LaunchOptions&, std::uint64_t,
                  const std::optional<std::string>&) -> qs::Result<void> {
    return qs::fail(unavailable("the headless receiver"));
  };
  m.window = qs::viewer::macos::run;
  m.selftest_decode = [](const std::string&) -> qs::Result<void> {
    return qs::fail(unavailable("the decode self-test"));
  };
  // Without the window layer's decoder nothing decodes H.265 here.
  m.hevc_supported = [] { return false; };
  // OpenSSL needs no provider installed before its first TLS connection.
  m.install_crypto_provider = [] {};
  m.build_runtime = qs::viewer::entry::default_runtime;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  qs::viewer::macos::set_alert_layer(std::make_shared<qs::platform::linux_impl::StderrAlert>());
  return qs::viewer::entry::main(argc, argv, modes());
}
