// The viewer's native alert: one modal message shown to the user. On macOS
// it is an application alert; here the Linux layer writes the text to
// standard error and the fake records it for tests.
#pragma once

#include <string_view>

namespace qs::platform {

class Alert {
 public:
  virtual ~Alert() = default;
  // Shows `text` (whole sentences, paragraphs apart by blank lines).
  virtual void show(std::string_view text) = 0;
};

}  // namespace qs::platform
