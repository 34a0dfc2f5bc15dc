/*
 * Holds one shared alert layer behind a mutex and forwards alert texts to it.
 */
#include "viewer/app/window_entry.h"

#include <mutex>


namespace qs::viewer::macos {
namespace {

std::mutex g_mutex;
std::shared_ptr<platform::Alert> g_layer;

}  // namespace

void set_alert_layer(std::shared_ptr<platform::Alert> layer) {
  std::lock_guard lock(g_mutex);
  if (!g_layer) g_layer = std::move(layer);
}

void alert(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return;
  std::shared_ptr<platform::Alert> layer;
  {
    // Copied under the lock but shown after it, so a slow alert does not block set_alert_layer.
    std::lock_guard lock(g_mutex);
    layer = g_layer;
  }
  if (layer) layer->show(text);
}

}  // namespace qs::viewer::macos
