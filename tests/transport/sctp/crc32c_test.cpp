/*
 * Checks the CRC32c routines in two ways: against fixed vectors, and against the table routine on
 * random data. Each routine takes a running state and returns the next one, so a checksum starts
 * from kInit, passes through one or more extend calls and ends with finish. The parameterised
 * tests run once per Routine entry, and the last test checks that splitting the input does not
 * change the result.
 */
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
  // The nine ASCII digits are the customary check input for CRC algorithms.
  std::string digits = "123456789";
  v.push_back({"check_string", {digits.begin(), digits.end()}, 0xE3069283u});
  // With no input the state stays at kInit, so this case checks that finish(kInit) is zero and
  // that a size of 0 is handled.
  v.push_back({"empty", {}, 0x00000000u});
  return v;
}

// Every routine the build has, by name; those the processor lacks skip.
struct Routine {
  const char* name;
  uint32_t (*extend)(uint32_t, const uint8_t*, size_t);
  bool (*available)();
};

bool always() { return true; }

class Crc32cRoutine : public ::testing::TestWithParam<Routine> {
 protected:
  // A skip raised in SetUp keeps the test body from running, so a routine is not called when its
  // availability check says no.
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " not supported by this processor";
  }
  // Takes and returns the raw state, so callers comparing with a published checksum must apply
  // finish themselves.
  uint32_t run(uint32_t state, const uint8_t* data, size_t size) { return GetParam().extend(state, data, size); }
};

TEST_P(Crc32cRoutine, KnownVectors) {
  for (const auto& vec : known_vectors()) {
    SCOPED_TRACE(vec.name);
    EXPECT_EQ(crc32c::finish(run(crc32c::kInit, vec.data.data(), vec.data.size())), vec.crc);
  }
}

// Against the table routine on random contents, every alignment and sizes
// around each routine's internal block boundaries, from random states.
TEST_P(Crc32cRoutine, AgreesWithTableOnRandomSizesAndAlignments) {
  // The fixed seed gives the same data, sizes and states on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  // The 64 spare bytes cover the largest offset: 70000 + 63 = 70063 stays inside the 70064 bytes.
  std::vector<uint8_t> data(70000 + 64);
  for (auto& b : data) b = uint8_t(rng());
  std::vector<size_t> sizes = {0, 1, 3, 7, 8, 9, 15, 16, 17, 63, 64, 255, 256, 257, 511, 512, 513, 767, 768,
                               769, 1024, 1160, 1200, 4096, 65536, 70000};
  for (int i = 0; i < 60; ++i) sizes.push_back(rng() % 5000);
  for (size_t size : sizes) {
    for (size_t offset : {size_t(0), size_t(1), size_t(5), size_t(8), size_t(13), size_t(63)}) {
      // Odd offsets (1, 5, 13, 63) start from a random state and even ones (0, 8) from kInit,
      // because a routine must also be right when it continues earlier data.
      uint32_t state = (offset & 1) ? uint32_t(rng()) : crc32c::kInit;
      uint32_t t = crc32c::extend_table(state, data.data() + offset, size);
      ASSERT_EQ(run(state, data.data() + offset, size), t) << "offset " << offset << " size " << size;
    }
  }
}

// The table entry is compared with itself in the random test, so KnownVectors is its real check
// there. The last argument turns each name into a test name suffix, so names must be unique and
// use letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Routines, Crc32cRoutine,
                         ::testing::Values(Routine{"table", crc32c::extend_table, always},
                                           Routine{"instruction", crc32c::extend_hardware,
                                                   crc32c::hardware_available},
                                           Routine{"vector_fold", crc32c::extend_vector, crc32c::vector_available},
                                           Routine{"best", crc32c::extend, always}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Crc32c, ExtendingInPiecesEqualsOneCall) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + 7);
  uint32_t whole = crc32c::value(data.data(), data.size());
  // The cuts 0 and 1000 leave one piece empty, and 1, 13 and 999 make the second piece start at an
  // odd offset.
  for (size_t cut : {0u, 1u, 8u, 12u, 13u, 999u, 1000u}) {
    uint32_t s = crc32c::extend(crc32c::kInit, data.data(), cut);
    s = crc32c::extend(s, data.data() + cut, data.size() - cut);
    EXPECT_EQ(crc32c::finish(s), whole) << cut;
    // The table routine is held to the same total, which was computed by value() and not by the
    // table itself.
    uint32_t t = crc32c::extend_table(crc32c::kInit, data.data(), cut);
    t = crc32c::extend_table(t, data.data() + cut, data.size() - cut);
    EXPECT_EQ(crc32c::finish(t), whole) << cut;
  }
}

}  // namespace
}  // namespace qs::sctp
