// The alert of a viewer without a window system layer: the text and a line
// end on standard error, written in one call so that it stays whole.
#pragma once

#include "platform/alert.h"

namespace qs::platform::linux_impl {

class StderrAlert : public Alert {
 public:
  void show(std::string_view text) override;
};

}  // namespace qs::platform::linux_impl
