/*
 * Keeps an error's history as a flat list of texts, outermost first: wrapping "b", caused by "c",
 * in "a" gives the causes "b" and "c" and prints as "a: b: c".
 */
#include "base/error.h"

#include <cstring>

namespace qs {

// `cause` is this constructor's own object, so its strings can be moved out even when the caller
// passed a copy of an error it keeps.
Error::Error(std::string text, Error cause) : text_(std::move(text)) {
  causes_.reserve(cause.causes_.size() + 1);
  causes_.push_back(std::move(cause.text_));
  for (auto& c : cause.causes_) causes_.push_back(std::move(c));
}

std::string Error::to_string() const {
  std::string out = text_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

Error Error::context(std::string outer) const& { return Error(std::move(outer), *this); }
Error Error::context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

std::string errno_text(int err) {
  // strerror_r (GNU form) never fails; it may hand back a static text.
  char buf[256];
  return ::strerror_r(err, buf, sizeof buf);
}

}  // namespace qs
