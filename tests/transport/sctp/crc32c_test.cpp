#include "transport/sctp/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qs::sctp {
namespace {

struct Vector {
  std::string name;
  std::vector<uint8_t> data;
  uint32_t crc;
};

std::vector<Vector> known_vectors() {
  std::vector<Vector> v;
  v.push_back({"zeros", std::vector<uint8_t>(32, 0x00), 0x8A9136AAu});
  v.push_back({"ones", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u});
  std::vector<uint8_t> inc(32), dec(32);
  for (int i = 0; i < 32; ++i) {
    inc[i] = uint8_t(i);
    dec[i] = uint8_t(31 - i);
  }
  v.push_back({"incrementing", inc, 0x46DD794Eu});
  v.push_back({"decrementing", dec, 0x113FDB5Cu});
  v.push_back({"iscsi_read_pdu",
               {0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18,
                0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
               0xD9963A56u});
  std::string digits = "123456789";
  v.push_back({"check_string", {digits.begin(), digits.end()}, 0xE3069283u});
  v.push_back({"empty", {}, 0x00000000u});
  return v;
}

TEST(Crc32c, KnownVectorsOnEveryRoutine) {
  for (const auto& vec : known_vectors()) {
    SCOPED_TRACE(vec.name);
    EXPECT_EQ(crc32c::finish(crc32c::extend_table(crc32c::kInit, vec.data.data(), vec.data.size())), vec.crc);
    EXPECT_EQ(crc32c::value(vec.data.data(), vec.data.size()), vec.crc);
    if (crc32c::hardware_available()) {
      EXPECT_EQ(crc32c::finish(crc32c::extend_hardware(crc32c::kInit, vec.data.data(), vec.data.size())), vec.crc);
    }
  }
}

TEST(Crc32c, HardwareAndTableAgreeOnRandomPiecesAndAlignments) {
  if (!crc32c::hardware_available()) GTEST_SKIP() << "no CRC-32C instruction";
  std::mt19937 rng(7);
  std::vector<uint8_t> data(4096 + 16);
  for (auto& b : data) b = uint8_t(rng());
  for (size_t offset = 0; offset < 9; ++offset) {
    for (size_t size : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 63u, 1160u, 4096u}) {
      uint32_t t = crc32c::extend_table(crc32c::kInit, data.data() + offset, size);
      uint32_t h = crc32c::extend_hardware(crc32c::kInit, data.data() + offset, size);
      ASSERT_EQ(t, h) << "offset " << offset << " size " << size;
    }
  }
}

TEST(Crc32c, ExtendingInPiecesEqualsOneCall) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + 7);
  uint32_t whole = crc32c::value(data.data(), data.size());
  for (size_t cut : {0u, 1u, 8u, 12u, 13u, 999u, 1000u}) {
    uint32_t s = crc32c::extend(crc32c::kInit, data.data(), cut);
    s = crc32c::extend(s, data.data() + cut, data.size() - cut);
    EXPECT_EQ(crc32c::finish(s), whole) << cut;
    uint32_t t = crc32c::extend_table(crc32c::kInit, data.data(), cut);
    t = crc32c::extend_table(t, data.data() + cut, data.size() - cut);
    EXPECT_EQ(crc32c::finish(t), whole) << cut;
  }
}

}  // namespace
}  // namespace qs::sctp
