// Protocol 2's limits, ids and batches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "host/exchange/exchange_v2.h"
#include "tests/host/exchange/support.h"
#include "tests/support/case_name.h"

namespace qs::host::exchange {
namespace {

using namespace testing;

struct LimitCase {
  std::string kind;
  std::uint64_t size;
  std::string error;  // empty: accepted
};

class TransferLimits : public ::testing::TestWithParam<LimitCase> {};

// Calls the limit check directly, without a channel, so sizes of several gigabytes need no data.
TEST_P(TransferLimits, Apply) {
  auto r = transfer_limit_text(GetParam().kind, GetParam().size);
  if (GetParam().error.empty())
    EXPECT_TRUE(r);
  else
    EXPECT_EQ(r.error().text(), GetParam().error);
}

// Most limits are tried at the last accepted size and one byte above: 4 GB is 4294967296, 4 MB is
// 4194304 and 64 MB is 67108864. An empty file is accepted, but an empty image is refused with the
// text for images that are too large.
INSTANTIATE_TEST_SUITE_P(
    Table, TransferLimits,
    ::testing::Values(LimitCase{"file", 0, ""}, LimitCase{"file", 4294967296ull, ""},
                      LimitCase{"file", 4294967297ull, "Files are limited to 4 GB each."},
                      LimitCase{"text", 4194304, ""}, LimitCase{"text", 4194305, "Clipboard text is limited to 4 MB."},
                      LimitCase{"image", 0, "Clipboard images are limited to 64 MB."}, LimitCase{"image", 67108864, ""},
                      LimitCase{"image", 67108865, "Clipboard images are limited to 64 MB."},
                      LimitCase{"video", 1, "This transfer type is not supported."}),
    [](const auto& i) { return test::case_name(i.index, i.param.kind + " " + std::to_string(i.param.size)); });

TEST(TransferIds, RunOutAfterTheLastOne) {
  TransferState s;
  EXPECT_EQ(*next_transfer_id(s), 1u);
  // Jumps to just below the end of the 32-bit range. One more id, 4294967295, can be given out.
  // After that the counter stays where it is and does not wrap, which would hand out old ids
  // again.
  s.last_transfer = 0xFFFFFFFEu;
  EXPECT_EQ(*next_transfer_id(s), 0xFFFFFFFFu);
  EXPECT_EQ(next_transfer_id(s).error().text(), "Reconnect before sending more files.");
  EXPECT_EQ(s.last_transfer, 0xFFFFFFFFu);
}

TEST(Batches, LimitsInOrder) {
  // An open batch with 19 files and room for 5 more bytes below 10 * 1024^3. So 6 bytes are one
  // too many and 5 fill it exactly. "a" is not "A": batch names are compared with case.
  FileBatch b{"A", {}, 19, 10737418240ull - 5};
  EXPECT_EQ(file_batch_limit_text(b, "a", 1).error().text(), "Finish the current batch before sending more files.");
  EXPECT_EQ(file_batch_limit_text(b, "A", 6).error().text(), "Files are limited to 10 GB per batch.");
  EXPECT_TRUE(file_batch_limit_text(b, "A", 5));
  b.files = 20;
  // An item of 0 bytes still counts as a file, so the twenty-first is refused although it adds
  // nothing to the size.
  EXPECT_EQ(file_batch_limit_text(b, "A", 0).error().text(), "Send up to 20 files at a time.");
}

TEST(Batches, UuidForms) {
  EXPECT_TRUE(is_uuid_text("123e4567e89b12d3a456426614174000"));
  EXPECT_TRUE(is_uuid_text("123E4567-E89B-12D3-A456-426614174000"));
  EXPECT_TRUE(is_uuid_text("{123e4567-e89b-12d3-a456-426614174000}"));
  EXPECT_TRUE(is_uuid_text("urn:uuid:123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid_text("abc"));
  // An underscore in place of the last hyphen. The case below it opens a brace and does not close
  // it.
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-12d3-a456_426614174000"));
  EXPECT_FALSE(is_uuid_text("{123e4567-e89b-12d3-a456-426614174000"));
}

// The size of a folder depends on the file system, so the expected event asks for it here. The
// struct starts zeroed, so a failed call gives 0.
std::uint64_t stat_size(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<std::uint64_t>(st.st_size);
}

class ProtocolTwo : public ExchangeFixture {
 protected:
  void SetUp() override { start(); }
  // The name comes from the request id, so items of one batch have different names as long as
  // their ids differ.
  std::string start_item(int id, std::string_view batch, std::uint64_t size, std::string_view kind = "file") {
    return request(fmt::format(R"({{"id":{},"op":"send-start","kind":"{}","size":{},"batch":"{}","name":"n{}"}})", id,
                               kind, size, batch, id));
  }
  // An empty file has no frames to send, so its end follows the start at once with the checksum of
  // no bytes. Two texts come back, and both are read here so that the next request sees its own
  // reply.
  void finish_empty(std::uint32_t transfer) {
    send_text(fmt::format(R"({{"id":99,"op":"send-end","transfer":{},"sha256":"{}"}})", transfer, sha_hex("")));
    next_text();
    next_text();
  }
};

constexpr std::string_view kB1 = "123e4567e89b12d3a456426614174000";

TEST_F(ProtocolTwo, TwentyFirstItemOfABatchIsRefused) {
  for (int i = 1; i <= 20; ++i) {
    // Transfer ids count accepted starts from 1, so here they equal the request ids.
    ASSERT_EQ(start_item(i, kB1, 0), fmt::format(R"({{"id":{},"ok":true,"result":{{"transfer":{}}}}})", i, i));
    finish_empty(i);
  }
  EXPECT_EQ(start_item(21, kB1, 0), R"({"error":"Send up to 20 files at a time.","id":21,"ok":false})");
}

TEST_F(ProtocolTwo, BatchTextIsKeptExactly) {
  start_item(1, kB1, 0);
  finish_empty(1);
  // Both spellings name the same UUID, but the batch is matched by the text as it was sent, so the
  // upper-case form counts as another batch.
  EXPECT_EQ(start_item(2, "123E4567E89B12D3A456426614174000", 0),
            R"({"error":"Finish the current batch before sending more files.","id":2,"ok":false})");
  // "abc" gets the invalid-batch text although a batch is open, so the form is checked before the
  // comparison with the open batch.
  EXPECT_EQ(start_item(3, "abc", 0), R"({"error":"This file batch is invalid.","id":3,"ok":false})");
}

TEST_F(ProtocolTwo, SendEndChecks) {
  start_item(1, kB1, 3);
  // 4294967296 is one more than 32 bits hold and would become 0 if cut down. It is refused, and
  // transfer 1 stays open for the frame below.
  EXPECT_EQ(request(R"({"id":2,"op":"send-end","transfer":4294967296,"sha256":"x"})"),
            R"({"error":"This file transfer is invalid.","id":2,"ok":false})");
  send_binary(frame(1, 0, 0, "abc"));
  next_text();
  std::string upper = sha_hex("abc");
  // The checksum is right except for its upper-case letters. The comparison is exact, so it fails,
  // and the partial file is deleted.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(request(fmt::format(R"({{"id":3,"op":"send-end","transfer":1,"sha256":"{}"}})", upper)),
            R"({"error":"The file checksum did not match. Please send it again.","id":3,"ok":false})");
  EXPECT_TRUE(fs::is_empty(folder.sub("Downloads/Quillstone/.part")));
  start_item(4, kB1, 0);
  // A missing checksum ends the transfer too, so the correct form that follows finds no file. The
  // transfer is 2 because the failed one used up its id.
  EXPECT_EQ(request(R"({"id":5,"op":"send-end","transfer":2})"), R"({"error":"The file checksum is missing.","id":5,"ok":false})");
  EXPECT_EQ(request(R"({"id":6,"op":"send-end","transfer":2,"sha256":"x"})"),
            R"({"error":"There is no file being sent.","id":6,"ok":false})");
}

// Walks one batch through its states: none yet, a file still open, the wrong name, then a proper
// end. The refusals change nothing, so the last request still finds the batch.
TEST_F(ProtocolTwo, BatchEndRules) {
  EXPECT_EQ(request(fmt::format(R"({{"id":1,"op":"batch-end","batch":"{}"}})", kB1)),
            R"({"error":"There is no file batch.","id":1,"ok":false})");
  start_item(2, kB1, 1);
  EXPECT_EQ(request(fmt::format(R"({{"id":3,"op":"batch-end","batch":"{}"}})", kB1)),
            R"({"error":"Wait for the current file to finish.","id":3,"ok":false})");
  send_binary(frame(1, 0, 0, "x"));
  next_text();
  request(fmt::format(R"({{"id":4,"op":"send-end","transfer":1,"sha256":"{}"}})", sha_hex("x")));
  EXPECT_EQ(request(R"({"id":5,"op":"batch-end","batch":"other"})"), R"({"error":"This file batch is invalid.","id":5,"ok":false})");
  EXPECT_EQ(request(fmt::format(R"({{"id":6,"op":"batch-end","batch":"{}"}})", kB1)), R"({"id":6,"ok":true,"result":{}})");
}

TEST_F(ProtocolTwo, PullRequestChecks) {
  // The index must be a whole JSON number from 0 up; -1, 1.5, the string "0" and a missing index
  // get the same text. A valid index with nothing copied gets a different one.
  EXPECT_EQ(request(R"({"id":1,"op":"pull","index":-1})"), R"({"error":"Choose a copied file.","id":1,"ok":false})");
  EXPECT_EQ(request(R"({"id":2,"op":"pull","index":1.5})"), R"({"error":"Choose a copied file.","id":2,"ok":false})");
  EXPECT_EQ(request(R"({"id":3,"op":"pull","index":"0"})"), R"({"error":"Choose a copied file.","id":3,"ok":false})");
  EXPECT_EQ(request(R"({"id":4,"op":"pull"})"), R"({"error":"Choose a copied file.","id":4,"ok":false})");
  EXPECT_EQ(request(R"({"id":5,"op":"pull","index":0})"),
            R"({"error":"That copied file is no longer available.","id":5,"ok":false})");
  // Other operations are protocol 1's, whose reader names them.
  EXPECT_EQ(request(R"({"id":6,"op":"other"})").substr(0, 34), R"({"error":"unknown variant `other`,)");
}

TEST_F(ProtocolTwo, PullOfAFolderAChangedFileOrAFifo) {
  fs::create_directory(folder.sub("dir"));
  { std::ofstream(folder.sub("grows")) << "1234"; }
  ::mkfifo(folder.sub("fifo").c_str(), 0600);
  pasteboard->set(platform::fake::PasteboardContent::with_files(
      {"file://" + folder.sub("dir"), "file://" + folder.sub("grows"), "file://" + folder.sub("fifo")}));
  // Lets the watcher report the copy. The pulls below index this list, and the size 4 reported for
  // "grows" is the one that its later size of 5 is held against.
  advance(250ms);
  EXPECT_EQ(next_text(), R"({"event":"clipboard-changed","files":[{"dir":true,"name":"dir","size":)" +
                             std::to_string(stat_size(folder.sub("dir"))) +
                             R"(},{"dir":false,"name":"grows","size":4},{"dir":false,"name":"fifo","size":0}]})");
  { std::ofstream(folder.sub("grows"), std::ios::app) << "5"; }
  EXPECT_EQ(request(R"({"id":1,"op":"pull","index":0})"),
            R"({"error":"Folders are skipped. Copy the files inside instead.","id":1,"ok":false})");
  EXPECT_EQ(request(R"({"id":2,"op":"pull","index":1})"),
            R"({"error":"The copied file changed. Copy it again.","id":2,"ok":false})");
  // Opening a FIFO for reading normally blocks until a writer appears, and this one has none. It
  // is listed like an empty file but must be refused without that wait.
  EXPECT_EQ(request(R"({"id":3,"op":"pull","index":2})"),
            R"({"error":"That copied file is no longer available.","id":3,"ok":false})");
}

}  // namespace
}  // namespace qs::host::exchange
