// A one-pass writer of the compact JSON objects the host sends: members in
// the order written, no white space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qs::host::local::json_text {

class ObjectWriter {
 public:
  ObjectWriter() { out_ += '{'; }

  void string(std::string_view key, std::string_view value);
  void unsigned_integer(std::string_view key, std::uint64_t value);
  void boolean(std::string_view key, bool value);
  // Writes the key and the colon and hands back the buffer for the value.
  std::string& key(std::string_view key);

  // The object, closed.
  std::string finish() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace qs::host::local::json_text
