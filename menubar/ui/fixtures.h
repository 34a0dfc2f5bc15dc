// The fixture states the window rendering mode draws: four host-status
// texts, one runtime text and eleven snapshots built from them, each read
// through the app's own record readers. The service address and the e-mail
// address of the fixtures are build settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "menubar/services/launcher.h"

#ifndef QS_FIXTURE_SERVICE_BASE
#define QS_FIXTURE_SERVICE_BASE "https://api.quillstone.app"
#endif
#ifndef QS_FIXTURE_EMAIL
#define QS_FIXTURE_EMAIL "studio@example.com"
#endif

namespace qs::menubar::fixtures {

inline constexpr std::string_view kServiceBase = QS_FIXTURE_SERVICE_BASE;
inline constexpr std::string_view kEmail = QS_FIXTURE_EMAIL;
// 2025-10-19 08:00:00 UTC.
inline constexpr double kNowMs = 1760860800000.0;

std::string linked_text();
std::string not_linked_text();
std::string link_waiting_text();
std::string removed_text();
std::string runtime_text();

// Every optional absent, every flag false, then the computer name, the app
// version and the time every fixture shares.
Snapshot base_snapshot();

struct FixtureState {
  std::string name;
  Snapshot snapshot;
};
// The eleven states in rendering order.
Result<std::vector<FixtureState>> states();

}  // namespace qs::menubar::fixtures
