/*
 * Serves a test page that stands in for the session interface and relays messages between a test
 * and the native WebKit bridge. Texts given to queue() wait in the outbox until the page polls for
 * them and posts them to the native handler. What the native side sends to the page is posted back
 * and kept for received(). A mutex guards both lists, since the handlers and the test use them.
 */
#include "tools/local-services/native_ui_page.h"

#include <nlohmann/json.hpp>

namespace qs::local_services {

namespace {

// Leaves the body open so that page_html can add a frame before closing it. The script polls about
// every 50 ms, and the empty catch keeps the loop alive when a request fails.
constexpr const char* kPageHead = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Quillstone session interface (test page)</title></head>
<body>
<script>
// The page side of the bridge: posts what the test queued, reports what it receives.
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillstone;
window.__quillstoneReceive = (message) => {
  fetch('/native-ui/received', {method: 'POST', body: JSON.stringify(message)});
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  for (;;) {
    try {
      const texts = await (await fetch('/native-ui/outbox')).json();
      for (const text of texts) if (handler) handler.postMessage(text);
    } catch (e) {}
    await sleep(50);
  }
})();
</script>
)html";

constexpr const char* kFrame = R"html(<!doctype html>
<html><body><script>
// A frame of another origin: tries to speak for the page.
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillstone;
if (handler) handler.postMessage(JSON.stringify({type: 'ready', v: 1, page: 'frame'}));
// Then tells its own origin that it ran, and whether it found a handler.
fetch('/native-ui/frame-ran?handler=' + (handler ? 'yes' : 'no'));
</script></body></html>
)html";

}  // namespace

std::string NativeUiPage::page_html(const std::optional<std::string>& frame_origin) {
  std::string html = kPageHead;
  if (frame_origin) html += "<iframe src=\"" + *frame_origin + "/native-ui/frame\"></iframe>\n";
  html += "</body></html>\n";
  return html;
}

std::string NativeUiPage::frame_html() { return kFrame; }

std::shared_ptr<NativeUiPage> NativeUiPage::install(AccountService& service,
                                                    std::optional<std::string> frame_origin) {
  // Both handlers capture this shared pointer, so the page lives as long as they do, even if the
  // caller drops its own.
  auto page = std::make_shared<NativeUiPage>();
  service.set_reply("GET", "/native-ui", ScriptedReply::html(200, page_html(frame_origin)));
  service.set_reply("GET", "/native-ui/frame", ScriptedReply::html(200, frame_html()));
  service.set_handler("GET", "/native-ui/outbox", [page](const RecordedRequest&) {
    std::vector<std::string> texts;
    {
      std::lock_guard lock(page->mu_);
      // The swap hands out each text once and in order, and keeps the lock short by leaving the
      // JSON work outside it.
      texts.swap(page->outbox_);
    }
    // With the replace handler, invalid UTF-8 in a queued text becomes a replacement character;
    // the default would throw. An empty outbox gives [].
    return ScriptedReply::json(200, nlohmann::json(texts).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
  service.set_handler("POST", "/native-ui/received", [page](const RecordedRequest& r) {
    std::lock_guard lock(page->mu_);
    // Stored as the raw JSON text, so a test has to parse it.
    page->received_.push_back(r.body);
    return ScriptedReply::json(204, "");
  });
  return page;
}

void NativeUiPage::queue(std::string text) {
  std::lock_guard lock(mu_);
  outbox_.push_back(std::move(text));
}

std::vector<std::string> NativeUiPage::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

}  // namespace qs::local_services
