// PNG writing of RGBA pictures: the platform layer's encoder (platform/png.h).
#pragma once

#include "platform/png.h"

namespace qs::host::capture {

using platform::encode_png;

}  // namespace qs::host::capture
