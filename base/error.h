// Errors as values: a one-line text plus the chain of causes that led to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qs {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause);

  // The outermost text, without causes.
  const std::string& text() const { return text_; }
  // The causes, outermost first.
  const std::vector<std::string>& causes() const { return causes_; }

  // The text followed by every cause, joined with ": ".
  std::string to_string() const;

  // A new error whose text is `outer` and whose first cause is this error.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  std::vector<std::string> causes_;
};

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

}  // namespace qs
