// Reads a description from tests/fixtures/sdp.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qs::sdp::testing {

// Binary mode keeps the stored line ends. A file that can't be opened fails the test by name and
// yields an empty string.
inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QS_FIXTURES_DIR) + "/sdp/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qs::sdp::testing
