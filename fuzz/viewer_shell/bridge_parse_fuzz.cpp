// Reads arbitrary page messages: no crash, nothing over the bound is ever
// accepted, and what an accepted message carries goes on through the
// readers behind it (page input, clipboard payload, layout regions), whose
// results stay within their bounds.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "viewer/shell/from_ui.h"

namespace bridge = qs::viewer::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = bridge::parse(text);
  if (!message) return 0;
  if (size > bridge::kMaxMessageBytes) std::abort();
  if (auto* layout = std::get_if<bridge::from_ui::LayoutMsg>(&*message)) {
    const auto rects = layout->layout.presence(layout->layout.scale, 4096, 4096);
    if (rects.size() > 32) std::abort();
    for (const auto& r : rects)
      if (!(r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0 && r.x + r.width <= 4096 && r.y + r.height <= 4096))
        std::abort();
  }
  if (auto* a = std::get_if<bridge::from_ui::ActionMsg>(&*message)) {
    if (auto* input = std::get_if<bridge::action::Input>(&a->action)) (void)bridge::page_input(input->input);
    if (auto* copy = std::get_if<bridge::action::CopyHere>(&a->action)) {
      auto content = bridge::ClipboardPayload::content(copy->payload);
      if (content && content->bytes.size() > 67108864) std::abort();
    }
    if (auto* pan = std::get_if<bridge::action::Pan>(&a->action))
      if (!(std::fabs(pan->dx) <= 10000 && std::fabs(pan->dy) <= 10000)) std::abort();
  }
  return 0;
}
