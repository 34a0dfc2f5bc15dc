// The exchange's pure parts: the capabilities reader, `RemoteFile`, file
// names and batches, frames in and out, and the progress row's JSON.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "protocol/exchange.h"
#include "protocol/json/wire.h"
#include "viewer/exchange/exchange.h"

namespace qs::viewer {
namespace {

using namespace exchange;

// Pins the exchange's pure functions to exact values and exact user-facing texts. The table tests
// push one row at a time through a reader or validator, while the single tests cover limits and
// sequences. Frame tests build bytes with `frame()` and feed them to an `Incoming`, which
// remembers how many bytes and frames it has accepted, so the order of `receive` calls within a
// test matters. `parse` dereferences its result unchecked, so its input must be valid JSON.
JsonValue parse(std::string_view text) { return *protocol::parse_value(text); }

// One capabilities reply and the fields expected from it; 4294967296 is 4 GiB, the file limit used
// when the reply gives no usable one.
struct CapsCase {
  const char* json;
  std::uint64_t version;
  std::uint64_t file_limit;
  std::uint64_t batch_files;
  bool events;
};
class Caps : public ::testing::TestWithParam<CapsCase> {};
TEST_P(Caps, AreClampedToTheDefaults) {
  auto c = read_capabilities(parse(GetParam().json));
  EXPECT_EQ(c.version, GetParam().version);
  EXPECT_EQ(c.limits.file_limit, GetParam().file_limit);
  EXPECT_EQ(c.limits.batch_files, GetParam().batch_files);
  EXPECT_EQ(c.clipboard_events, GetParam().events);
}
// Numbers must be JSON integers: both "2" and 2.0 leave the version at 1. A file limit of 0, -5 or
// "7" yields the default, and so does 5000000000, which is above it. Smaller values such as 1000
// and 7 are taken as they are, while 50 batch files come back as 20.
INSTANTIATE_TEST_SUITE_P(
    Table, Caps,
    ::testing::Values(CapsCase{R"({"ready":true,"exchange":2,"clipboardEvents":true})", 2, 4294967296ull, 20, true},
                      CapsCase{R"({"ready":true,"exchange":"2"})", 1, 4294967296ull, 20, false},
                      CapsCase{R"({"ready":true,"exchange":2.0})", 1, 4294967296ull, 20, false},
                      CapsCase{R"({"ready":true,"fileLimit":0})", 1, 4294967296ull, 20, false},
                      CapsCase{R"({"ready":true,"fileLimit":-5})", 1, 4294967296ull, 20, false},
                      CapsCase{R"({"ready":true,"fileLimit":5000000000})", 1, 4294967296ull, 20, false},
                      CapsCase{R"({"ready":true,"fileLimit":"7"})", 1, 4294967296ull, 20, false},
                      CapsCase{R"({"ready":true,"fileLimit":1000,"batchFiles":7})", 1, 1000, 7, false},
                      CapsCase{R"({"ready":true,"batchFiles":50,"clipboardEvents":"true"})", 1, 4294967296ull, 20,
                               false}));

struct NameCase {
  const char* name;
  bool ok;
};
class Names : public ::testing::TestWithParam<NameCase> {};
TEST_P(Names, FollowTheRules) {
  auto r = v2::safe_file_name(GetParam().name);
  EXPECT_EQ(r.has_value(), GetParam().ok) << GetParam().name;
  // Each refused row gives the same text, whichever rule the name broke.
  if (!r) {
    EXPECT_EQ(r.error().text(), "This file name is not supported.");
  }
}
// Reserved device names are refused in either case and with an extension, as in con.txt. The bytes
// C2 B3 are a superscript three in UTF-8, which counts as a port digit. The match covers the whole
// stem, so COM0, console.txt and CONIN pass.
INSTANTIATE_TEST_SUITE_P(Table, Names,
                         ::testing::Values(NameCase{"report.pdf", true}, NameCase{"con.txt", false},
                                           NameCase{"COM1", false}, NameCase{"lpt\xC2\xB3.log", false},
                                           NameCase{"a..b", false}, NameCase{".hidden", false},
                                           NameCase{"trailing.", false}, NameCase{"trailing ", false},
                                           NameCase{"a:b", false}, NameCase{"COM0", true},
                                           NameCase{"console.txt", true}, NameCase{"CONIN", true},
                                           NameCase{"", false}));

// The limit is inclusive. Each 'a' is one byte, so the string lengths here are byte counts.
TEST(Names, LengthLimitIs180Bytes) {
  EXPECT_TRUE(v2::safe_file_name(std::string(180, 'a')));
  EXPECT_FALSE(v2::safe_file_name(std::string(181, 'a')));
}

// The arguments after the entries are the limit per file, the limit per batch and the highest
// number of files.
TEST(Batches, CapsAndTexts) {
  std::vector<BatchEntry> six(6, BatchEntry{"a.txt", 1});
  EXPECT_EQ(v2::validate_batch(six, 4294967296ull, 10737418240ull, 5).error().text(), "Send up to 5 files at a time.");
  // The caller's cap of 50 does not lift the built-in one: 21 files are refused, and the text
  // names 20.
  std::vector<BatchEntry> twentyone(21, BatchEntry{"a.txt", 1});
  EXPECT_EQ(v2::validate_batch(twentyone, 4294967296ull, 10737418240ull, 50).error().text(),
            "Send up to 20 files at a time.");
  EXPECT_TRUE(v2::validate_batch({{"a", 4294967296ull}}, 4294967296ull, 10737418240ull, 20));
  EXPECT_EQ(v2::validate_batch({{"a", 4294967297ull}}, 4294967296ull, 10737418240ull, 20).error().text(),
            "Files are limited to 4 GB each.");
  // Two files of 4294967296 bytes plus one of 2147483648 make exactly 10737418240, which still
  // fits; the next check adds a single byte and fails.
  EXPECT_TRUE(v2::validate_batch({{"a", 4294967296ull}, {"b", 4294967296ull}, {"c", 2147483648ull}}, 4294967296ull,
                                 10737418240ull, 20));
  EXPECT_EQ(v2::validate_batch({{"a", 4294967296ull}, {"b", 4294967296ull}, {"c", 2147483649ull}}, 4294967296ull,
                               10737418240ull, 20)
                .error()
                .text(),
            "Files are limited to 10 GB per batch.");
  // One bad name refuses the whole batch, even when the entries before it are fine.
  EXPECT_EQ(v2::validate_batch({{"ok", 1}, {"bad:name", 1}}, 4294967296ull, 10737418240ull, 20).error().text(),
            "This file name is not supported.");
}

struct OfferedCase {
  const char* entry;  // one element of "files"
  // With no value, the entry is expected to be skipped, leaving an empty list.
  std::optional<RemoteFile> read;
};
class OfferedFiles : public ::testing::TestWithParam<OfferedCase> {};
TEST_P(OfferedFiles, ReadOneEntry) {
  auto files = read_remote_files(std::string(R"({"event":"clipboard-changed","files":[)") + GetParam().entry + "]}");
  if (GetParam().read) {
    // Must be an ASSERT: indexing `files[0]` below is undefined if the list is empty.
    ASSERT_EQ(files.size(), 1u) << GetParam().entry;
    EXPECT_EQ(files[0], *GetParam().read);
  } else {
    EXPECT_TRUE(files.empty()) << GetParam().entry;
  }
}
// An entry is an object with its keys in any order, unknown keys ignored, or an array of exactly
// name, size and dir. Sizes run up to the largest unsigned 64-bit value. A missing field, a wrong
// type, a negative size or a repeated key drops the entry.
INSTANTIATE_TEST_SUITE_P(
    Table, OfferedFiles,
    ::testing::Values(OfferedCase{R"({"name":"a","size":3,"dir":false,"x":1})", RemoteFile{"a", 3, false}},
                      OfferedCase{R"({"dir":true,"size":18446744073709551615,"name":"d"})",
                                  RemoteFile{"d", 18446744073709551615ull, true}},
                      OfferedCase{R"(["b",4,true])", RemoteFile{"b", 4, true}},
                      OfferedCase{R"({"name":"a","size":3})", std::nullopt},
                      OfferedCase{R"(["b",4])", std::nullopt}, OfferedCase{R"(["b",4,true,1])", std::nullopt},
                      OfferedCase{R"({"name":"a","size":-3,"dir":false})", std::nullopt},
                      OfferedCase{R"({"name":"a","size":"3","dir":false})", std::nullopt},
                      OfferedCase{R"({"name":"a","size":3,"dir":null})", std::nullopt},
                      OfferedCase{R"({"name":"a","name":"b","size":3,"dir":false})", std::nullopt},
                      OfferedCase{R"({"name":"a","size":3,"dir":false,"size":4})", std::nullopt},
                      OfferedCase{R"("junk")", std::nullopt}));

TEST(RemoteFiles, FirstThousandElementsAndTheirTextForm) {
  std::string text = R"({"event":"clipboard-changed","files":[)";
  // Every tenth element is junk, so 1,080 of the 1,200 are readable. A result of 900 shows that
  // the cap counts elements looked at; counting only the readable ones would give 1,000.
  for (int i = 0; i < 1200; ++i)
    text += std::string(i ? "," : "") + (i % 10 == 0 ? R"("junk")" : R"({"name":"f","size":1,"dir":false})");
  text += "]}";
  EXPECT_EQ(read_remote_files(text).size(), 900u);  // of the first 1,000 elements, 100 are junk
  // A missing list, or an object where the array belongs, reads as no files rather than as a
  // failure.
  EXPECT_TRUE(read_remote_files(R"({"event":"clipboard-changed"})").empty());
  EXPECT_TRUE(read_remote_files(R"({"files":{"name":"f","size":1,"dir":false}})").empty());
  EXPECT_EQ(remote_file_text({"a\"b", 7, true}), R"({"name":"a\"b","size":7,"dir":true})");
}

// A frame for transfer 7.
std::vector<std::uint8_t> frame(std::uint32_t number, std::uint64_t offset, std::size_t n, std::uint32_t t = 7) {
  std::vector<std::uint8_t> payload(n, 0x5A);
  std::vector<std::uint8_t> out;
  protocol::exchange::encode_frame(out, t, number, offset, payload);
  return out;
}

// Its transfer number matches the default of `frame()`, so a test has to ask for another number to
// get a mismatch.
Incoming memory_incoming(std::uint64_t size) {
  Incoming in;
  in.transfer = 7;
  in.kind = "image";
  in.size = size;
  return in;
}

struct FrameCase {
  // Size of the whole message, including the 16-byte header.
  std::size_t message_size;
  const char* error;  // empty: accepted
};
class Frames : public ::testing::TestWithParam<FrameCase> {};
TEST_P(Frames, AreCheckedInOrder) {
  auto in = memory_incoming(1 << 20);
  // Rows need at least 16 here, since a smaller value would wrap around in the unsigned
  // subtraction.
  auto msg = frame(0, 0, GetParam().message_size - 16);
  auto r = in.receive(msg, Instant{});
  if (*GetParam().error) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), GetParam().error);
    // A refused frame must leave the byte count and the expected frame number untouched.
    EXPECT_EQ(in.received, 0u);
    EXPECT_EQ(in.frame, 0u);
  } else {
    EXPECT_TRUE(r);
    EXPECT_EQ(in.received, GetParam().message_size - 16);
  }
}
// A bare header carries no data and is refused as out of order. One byte of payload is the least
// accepted and 32768 the most, as 32784 - 16 = 32768.
INSTANTIATE_TEST_SUITE_P(Table, Frames,
                         ::testing::Values(FrameCase{16, "The file frames arrived in the wrong order."},
                                           FrameCase{17, ""}, FrameCase{32784, ""},
                                           FrameCase{32785, "Invalid file frame"}));

TEST(Frames, OffsetTransferAndNumberFaults) {
  auto in = memory_incoming(100000);
  // The offset is also not the expected 0, so this text shows that its range is checked before the
  // order.
  std::vector<std::uint8_t> far = frame(0, 1ull << 53, 1);
  EXPECT_EQ(in.receive(far, Instant{}).error().text(), "Invalid file offset");
  EXPECT_EQ(in.receive(std::vector<std::uint8_t>(10, 0), Instant{}).error().text(), "Invalid file frame");
  // Moves the expectation to frame 1 at offset 10. The four refusals below depend on that and each
  // break one thing: the number, the offset, the transfer, then the payload size.
  EXPECT_TRUE(in.receive(frame(0, 0, 10), Instant{}));
  EXPECT_EQ(in.receive(frame(0, 10, 10), Instant{}).error().text(), "The file frames arrived in the wrong order.");
  EXPECT_EQ(in.receive(frame(1, 11, 10), Instant{}).error().text(), "The file frames arrived in the wrong order.");
  EXPECT_EQ(in.receive(frame(1, 10, 10, 8), Instant{}).error().text(), "The file frames arrived in the wrong order.");
  EXPECT_EQ(in.receive(frame(1, 10, 100000), Instant{}).error().text(), "Invalid file frame");
  // The second frame has the right number and offset, but 10 + 6 = 16 bytes would overrun the
  // announced 15.
  auto small = memory_incoming(15);
  EXPECT_TRUE(small.receive(frame(0, 0, 10), Instant{}));
  EXPECT_EQ(small.receive(frame(1, 10, 6), Instant{}).error().text(), "The file frames arrived in the wrong order.");
}

TEST(Frames, AcknowledgementCadence) {
  // Makes 96 full frames of 32768 bytes and a last one of 100. Thirty-two full frames are 1048576
  // bytes, the distance between acknowledgements.
  auto in = memory_incoming(3 * 1048576 + 100);
  std::vector<std::uint64_t> acks;
  std::uint64_t offset = 0;
  for (std::uint32_t n = 0; offset < in.size; ++n) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(32768, in.size - offset));
    // All frames carry the same instant, so the cadence seen here comes from bytes and not from
    // elapsed time.
    auto r = in.receive(frame(n, offset, len), Instant{});
    ASSERT_TRUE(r);
    offset += len;
    if (*r == Incoming::Due::Ack) acks.push_back(n + 1);
  }
  // After the 32nd and 64th frame, then the 96th, then the last.
  EXPECT_EQ(acks, (std::vector<std::uint64_t>{32, 64, 96, 97}));
  // The frame that completes a transfer is acknowledged, however little has arrived since the last
  // acknowledgement.
  auto hundred = memory_incoming(100);
  EXPECT_EQ(*hundred.receive(frame(0, 0, 100), Instant{}), Incoming::Due::Ack);
}

TEST(Frames, EncodeBounds) {
  std::vector<std::uint8_t> p(32768, 1);
  // 32768 bytes of payload plus the 16-byte header; one more byte is refused by the encoder
  // itself.
  EXPECT_EQ(v2::encode_frame(1, 0, 0, p)->size(), 32784u);
  p.push_back(1);
  EXPECT_EQ(v2::encode_frame(1, 0, 0, p).error().text(), "Invalid file frame");
}

TEST(Progress, JsonForm) {
  // Direction, state and speed are left at their defaults, which the first expected text spells
  // out. The error key appears only once an error is set.
  TransferProgress row;
  row.id = 3;
  row.name = "a \"b\"";
  row.size = 10;
  row.bytes = 0;
  EXPECT_EQ(progress_json(row),
            R"({"id":3,"name":"a \"b\"","size":10,"bytes":0,"speed":0.0,"direction":"send","state":"active"})");
  row.state = "cancelled";
  row.error = "Transfer cancelled";
  // Whole speeds still print with a fraction, as 2097152.0.
  row.speed = 2097152;
  EXPECT_EQ(progress_json(row), R"({"id":3,"name":"a \"b\"","size":10,"bytes":0,"speed":2097152.0,)"
                                R"("direction":"send","state":"cancelled","error":"Transfer cancelled"})");
}

TEST(Progress, DebugForms) {
  EXPECT_EQ(debug_text(RemoteFile{"a \"b\".txt", 3, false}),
            R"(RemoteFile { name: "a \"b\".txt", size: 3, dir: false })");
  TransferProgress row;
  row.id = 4;
  row.name = "n";
  row.size = 10;
  row.bytes = 5;
  row.state = "error";
  row.error = "Disk full";
  EXPECT_EQ(debug_text(row), R"(TransferProgress { id: 4, name: "n", size: 10, bytes: 5, speed: 0.0, started: 0ns, )"
                             R"(direction: "send", state: "error", error: Some("Disk full") })");
  // Fields not set here show their defaults: sync unsupported and no transfers.
  TransferSnapshot snap;
  snap.available = true;
  snap.revision = 2;
  snap.files = {RemoteFile{"d", 0, true}, RemoteFile{"f", 1, false}};
  EXPECT_EQ(debug_text(snap), R"(TransferSnapshot { available: true, sync_supported: false, transfers: [], )"
                              R"(revision: 2, )"
                              R"(files: [RemoteFile { name: "d", size: 0, dir: true }, )"
                              R"(RemoteFile { name: "f", size: 1, dir: false }] })");
}

TEST(Progress, SpeedFromOneMebibyte) {
  const Instant t0{};
  // One byte short of a mebibyte reports no speed, even after a full second.
  EXPECT_EQ(speed_of(1048575, t0, t0 + std::chrono::seconds(1)), 0.0);
  // 1048576 bytes in half a second are 2097152 bytes per second.
  EXPECT_EQ(speed_of(1048576, t0, t0 + std::chrono::milliseconds(500)), 2097152.0);
}

TEST(Signatures, TextAndImage) {
  EXPECT_EQ(signature(Content::text("")), "text:" + crypto::sha256_hex({}));
  // Checks only the kind prefix, not the digest after it.
  EXPECT_EQ(signature(Content::image({1})).substr(0, 6), "image:");
  EXPECT_EQ(new_uuid().size(), 36u);
  // Index 14 follows two groups of 8 and 4 digits and their hyphens; it holds the UUID's version
  // digit, 4 for random ones.
  EXPECT_EQ(new_uuid()[14], '4');
}

}  // namespace
}  // namespace qs::viewer
