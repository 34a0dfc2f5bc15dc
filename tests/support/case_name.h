// Readable names for the cases of a parameterised test: gtest and CTest show
// these instead of the bytes of the case's value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qs::test {

// A valid test name from a case's description: letters and digits are kept,
// every run of anything else becomes one "_", at most 48 letters and digits
// are kept, and the case number leads so that names stay unique and in
// table order ("c07_debug_quillstone_host_agent").
inline std::string case_name(std::size_t index, std::string_view description) {
  std::string out = "c" + std::string(index < 10 ? "0" : "") + std::to_string(index);
  bool gap = true;
  std::size_t kept = 0;
  for (char ch : description) {
    const bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!word) {
      gap = true;
      continue;
    }
    if (kept >= 48) break;
    if (gap) out += '_';
    gap = false;
    out += ch;
    ++kept;
  }
  return out;
}

// The name generator for INSTANTIATE_TEST_SUITE_P over a case type that has
// a `describe(const Case&)` function.
struct DescribedName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return case_name(info.index, describe(info.param));
  }
};

}  // namespace qs::test
