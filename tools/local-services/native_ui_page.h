// Stand-in of the account service's session-interface page, served at
// "/native-ui" by an AccountService. It is a small static page that speaks
// the page side of the viewer's bridge: it posts to the "quillstone"
// script-message handler the texts a test queues here (polled from
// "/native-ui/outbox"), and reports the argument of every
// `window.__quillstoneReceive` call back here ("/native-ui/received"), where
// the test reads them. It can embed a frame from another loopback origin
// whose page tries to post a `ready` message of its own (which the viewer
// must not hear) and then requests "/native-ui/frame-ran?handler=yes|no"
// from its own origin.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/local-services/account_service.h"

namespace qs::local_services {

// The port the viewer's default build loads its page from.
inline constexpr std::uint16_t kNativeUiPort = 47733;

class NativeUiPage {
 public:
  // Installs the page's routes on `service`. With `frame_origin`
  // ("http://127.0.0.1:<port>"), the page embeds that origin's
  // "/native-ui/frame" (install the page on that service too).
  static std::shared_ptr<NativeUiPage> install(AccountService& service,
                                               std::optional<std::string> frame_origin = std::nullopt);

  // A text the page posts to the handler on its next poll.
  void queue(std::string text);
  // Every argument the page's receive function got so far, as JSON text.
  std::vector<std::string> received() const;

  // The page's HTML.
  static std::string page_html(const std::optional<std::string>& frame_origin);
  // The embedded frame's HTML.
  static std::string frame_html();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> outbox_;
  std::vector<std::string> received_;
};

}  // namespace qs::local_services
