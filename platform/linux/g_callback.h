// A typed signal handler as the GCallback that g_signal_connect takes.
#pragma once

#include <glib-object.h>

namespace qs::platform::linux_impl {

template <class F>
GCallback callback(F* handler) {
  return reinterpret_cast<GCallback>(handler);
}

}  // namespace qs::platform::linux_impl
