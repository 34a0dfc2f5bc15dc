// The viewer's exchange against the host's channel task over a real data
// channel: clipboard reads and writes, files both ways, refusals and
// cancels, and no part file left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <boost/asio/detached.hpp>

#include "base/crypto.h"
#include "tests/support/exchange_pair.h"
#include "tests/support/settle.h"

namespace qs::viewer {
namespace {

using namespace testing;
using platform::fake::PasteboardContent;
namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Sets `stop` once the viewer has sent `n` requests of `op` (whatever the
// virtual time spent on the way).
Task<void> stop_after(Clock& clock, std::shared_ptr<RecordingChannel> sent, std::string op, std::size_t n,
                      std::shared_ptr<std::atomic<bool>> stop) {
  while (sent->count(op) < n) co_await sleep_for(clock, 1ms);
  stop->store(true);
}

class HostPair : public ExchangePair {};

TEST_F(HostPair, ReadsTheHostClipboardText) {
  pasteboard->set(PasteboardContent::with_text("host text ✓"));
  connect();
  auto read = run(exchange->read_clipboard());
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->kind, Content::Kind::Text);
  EXPECT_EQ(read->as_text(), "host text ✓");
  EXPECT_EQ(exchange->digests().received, exchange::signature(*read));
  EXPECT_EQ(exchange->version(), 2u);
}

TEST_F(HostPair, LargeHostTextArrivesThroughThePull) {
  const std::string big = pattern(100000);  // above the host's 32 KB inline limit
  pasteboard->set(PasteboardContent::with_text(big));
  connect();
  auto read = run(exchange->read_clipboard());
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->as_text(), big);
  auto snap = exchange->snapshot();
  ASSERT_FALSE(snap.transfers.empty());
  EXPECT_EQ(snap.transfers.back().direction, "receive");
  EXPECT_EQ(snap.transfers.back().state, "done");
}

// Inline text over 4 MiB is refused before decoding, but no reply that
// large arrives at all: a data-channel message is at most 256 KiB.
TEST_F(HostPair, SctpMessageCapBoundsInlineReplies) {
  connect();
  const std::uint64_t cap = datachannel::ChannelsConfig{}.max_message_size;
  EXPECT_LT(cap, exchange::kMaxInlineTextBase64);
  auto too_big = run(host_end->send(datachannel::Message::text(std::string(cap + 1, ' '))));
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().text().find("exceeds the peer's limit"), std::string::npos) << too_big.error().text();
  pasteboard->set(PasteboardContent::with_text("still usable"));
  auto read = run(exchange->read_clipboard());
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->as_text(), "still usable");
}

TEST_F(HostPair, WritesTextAndImageToTheHost) {
  connect();
  auto wrote = run(exchange->write_with(Content::text("from the viewer"), false));
  ASSERT_TRUE(wrote) << wrote.error().to_string();
  EXPECT_TRUE(pass_until([&] { return text_on(*pasteboard) == "from the viewer"; }));
  EXPECT_EQ(exchange->digests().sent, exchange::signature(Content::text("from the viewer")));
}

TEST_F(HostPair, RefusedWriteRestoresTheSentSignature) {
  connect();
  auto wrote = run(exchange->write_with(Content::image({1, 2, 3}), false));  // not a PNG: the host refuses
  ASSERT_FALSE(wrote);
  EXPECT_FALSE(exchange->digests().sent);
}

struct SendCase {
  std::size_t size;
};
class SendsFiles : public ExchangePair, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendsFiles, ArriveWhole) {
  connect();
  const std::string path = folder.sub("to-send.bin");
  const std::string content = pattern(GetParam().size);
  { std::ofstream(path, std::ios::binary) << content; }
  auto names = run(exchange->upload_batch({path}, nullptr, false));
  ASSERT_TRUE(names) << names.error().to_string();
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ(slurp(host_downloads() + "/" + names->front()), content);
  auto snap = exchange->snapshot();
  ASSERT_EQ(snap.transfers.size(), 1u);
  EXPECT_EQ(snap.transfers[0].state, "done");
  EXPECT_EQ(snap.transfers[0].bytes, GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SendsFiles,
                         ::testing::Values(SendCase{0}, SendCase{1}, SendCase{32767}, SendCase{32768},
                                           SendCase{32769}, SendCase{5 * 1048576 + 3}));

class ReceivesFiles : public ExchangePair, public ::testing::WithParamInterface<SendCase> {};

TEST_P(ReceivesFiles, ArriveWhole) {
  const std::string a = folder.sub("offered.bin");
  const std::string content = pattern(GetParam().size);
  { std::ofstream(a, std::ios::binary) << content; }
  pasteboard->set(PasteboardContent::with_files({"file://" + a}));
  connect();
  ASSERT_TRUE(announced_after(0));  // the offered files
  auto [revision, files] = exchange->remote_files();
  ASSERT_EQ(files.size(), 1u);
  auto paths = run(exchange->receive_files({0}, revision, nullptr));
  ASSERT_TRUE(paths) << paths.error().to_string();
  ASSERT_EQ(paths->size(), 1u);
  EXPECT_EQ(slurp(paths->front()), content);
  EXPECT_TRUE(hidden_files(viewer_downloads()).empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReceivesFiles,
                         ::testing::Values(SendCase{0}, SendCase{1}, SendCase{32767}, SendCase{32768},
                                           SendCase{32769}));

TEST_F(HostPair, ReceivesOfferedFilesIntoDownloads) {
  const std::string a = folder.sub("offered.txt");
  const std::string content = pattern(3 * 1048576 + 5);
  { std::ofstream(a, std::ios::binary) << content; }
  fs::create_directories(folder.sub("offered-dir"));
  pasteboard->set(PasteboardContent::with_files({"file://" + a, "file://" + folder.sub("offered-dir")}));
  connect();
  ASSERT_TRUE(announced_after(0));  // the offered files
  auto [revision, files] = exchange->remote_files();
  ASSERT_EQ(files.size(), 2u);
  auto paths = run(exchange->receive_files({0, 1}, revision, nullptr));
  ASSERT_TRUE(paths) << paths.error().to_string();
  ASSERT_EQ(paths->size(), 1u);
  EXPECT_EQ(paths->front(), viewer_downloads() + "/offered.txt");
  EXPECT_EQ(slurp(paths->front()), content);
  EXPECT_EQ(marker->marks().size(), 1u);
  // Again: the next free name.
  auto again = run(exchange->receive_files({0}, revision, nullptr));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->front(), viewer_downloads() + "/offered (2).txt");
  EXPECT_TRUE(hidden_files(viewer_downloads()).empty());
}

TEST_F(HostPair, StaleRevisionIsRefusedBeforeAnyRequest) {
  const std::string a = folder.sub("x.txt");
  { std::ofstream(a) << "x"; }
  pasteboard->set(PasteboardContent::with_files({"file://" + a}));
  connect();
  ASSERT_TRUE(announced_after(0));  // the offered files
  auto [revision, files] = exchange->remote_files();
  auto paths = run(exchange->receive_files({0}, revision + 1, nullptr));
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().text(), "The remote clipboard changed. Choose Receive again.");
}

TEST_F(HostPair, StopFlagCancelsTheItemAndStillEndsTheBatch) {
  connect();
  const std::string a = folder.sub("a.bin"), b = folder.sub("b.bin");
  { std::ofstream(a, std::ios::binary) << pattern(5 * 1048576); }
  { std::ofstream(b, std::ios::binary) << "second"; }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ctx, stop_after(clock, recording, "send-start", 1, stop), asio::detached);
  auto names = run(exchange->upload_batch({a, b}, stop, false));
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().text(), "Transfer cancelled");
  EXPECT_EQ(recording->count("batch-end"), 1u);
  EXPECT_EQ(recording->count("send-start"), 1u);  // the second file is not sent
  auto rows = exchange->snapshot().transfers;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "cancelled");
  EXPECT_EQ(rows[0].error, "Transfer cancelled");
  pass(100ms);
  EXPECT_FALSE(std::filesystem::exists(host_downloads() + "/a.bin"));
}

TEST_F(HostPair, RefusedNamesAndFoldersAreNotSent) {
  connect();
  const std::string bad = folder.sub("con.txt");
  { std::ofstream(bad) << "x"; }
  auto names = run(exchange->upload_batch({bad}, nullptr, false));
  EXPECT_EQ(names.error().text(), "This file name is not supported.");
  auto dir = run(exchange->upload_batch({folder.path()}, nullptr, false));
  EXPECT_EQ(dir.error().text(), "Folders are skipped. Copy the files inside instead.");
  auto fifo_path = folder.sub("pipe");
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  auto fifo = run(exchange->upload_batch({fifo_path}, nullptr, false));
  EXPECT_EQ(fifo.error().text(), "This is not a regular file and cannot be sent.");
  std::vector<std::string> many(21, bad);
  EXPECT_EQ(run(exchange->upload_batch(many, nullptr, false)).error().text(), "Send up to 20 files at a time.");
  EXPECT_EQ(recording->count("send-start"), 0u);
}

// A file changed or replaced between the batch's check and its opening.
struct Replacement {
  const char* name;
  void (*change)(const std::string& path);
  const char* error;
};
class ReplacedFiles : public ExchangePair, public ::testing::WithParamInterface<Replacement> {};
TEST_P(ReplacedFiles, AreRefusedWhenOpened) {
  connect();
  const std::string path = folder.sub("file.bin");
  { std::ofstream(path, std::ios::binary) << "12345"; }
  auto [release_tx, release_rx] = qs::channel<std::monostate>(1);
  auto holder = [](std::shared_ptr<Exchange> e, Receiver<std::monostate> rx) -> Task<void> {
    auto guard = co_await e->lock();  // another operation holds the exchange
    (void)co_await rx.recv();
  };
  asio::co_spawn(ctx, holder(exchange, std::move(release_rx)), asio::detached);
  std::optional<Result<std::vector<std::string>>> out;
  asio::co_spawn(ctx, exchange->upload_batch({path}, nullptr, false),
                 [&out](std::exception_ptr, Result<std::vector<std::string>> r) { out = std::move(r); });
  test::settle(ctx, 10ms);  // checked, now waiting for the exchange
  ASSERT_FALSE(out);
  GetParam().change(path);
  (void)release_tx.try_send(std::monostate{});
  auto done = run([](std::optional<Result<std::vector<std::string>>>* out, Clock& clock) -> Task<bool> {
    while (!*out) co_await sleep_for(clock, 1ms);
    co_return true;
  }(&out, clock));
  ASSERT_TRUE(done && out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().text(), GetParam().error);
  EXPECT_EQ(recording->count("send-start"), 0u);
  EXPECT_EQ(recording->count("batch-end"), 1u);
}
INSTANTIATE_TEST_SUITE_P(
    Table, ReplacedFiles,
    ::testing::Values(
        Replacement{"grown", [](const std::string& p) { std::ofstream(p, std::ios::app) << "6"; },
                    "The copied file changed. Copy it again."},
        Replacement{"shrunk", [](const std::string& p) { std::filesystem::resize_file(p, 2); },
                    "The copied file changed. Copy it again."},
        Replacement{"fifo",
                    [](const std::string& p) {
                      std::filesystem::remove(p);
                      ::mkfifo(p.c_str(), 0600);
                    },
                    "This is not a regular file and cannot be sent."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostPair, ShutdownFailsEverythingWithSessionEnded) {
  connect();
  exchange->shutdown();
  auto read = run(exchange->read_clipboard());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "Update the host to 0.1.8 or newer to transfer text and files.");
  EXPECT_FALSE(exchange->snapshot().available);
}

}  // namespace
}  // namespace qs::viewer

namespace qs::viewer {
namespace {

using namespace testing;

// The host's capabilities rewritten to protocol 1.
class ProtocolOne : public ExchangePair {
 protected:
  ProtocolOne() {
    rewrite = [](std::string t) {
      auto at = t.find("\"exchange\":2");
      if (at != std::string::npos) t.replace(at, 12, "\"exchange\":1");
      return t;
    };
  }
};

TEST_F(ProtocolOne, FilesGoInTwelveKilobyteChunksUpToTwentyFiveMebibytes) {
  connect();
  ASSERT_EQ(exchange->version(), 1u);
  const std::string path = folder.sub("big.bin");
  std::string content(26214400, 'q');
  content[12345] = 'x';
  { std::ofstream(path, std::ios::binary) << content; }
  auto names = run(exchange->upload_batch({path}, nullptr, false));
  ASSERT_TRUE(names) << names.error().to_string();
  EXPECT_EQ(recording->count("file-chunk"), 2134u);
  EXPECT_EQ(std::filesystem::file_size(host_downloads() + "/" + names->front()), 26214400u);
  { std::ofstream(path, std::ios::binary | std::ios::app) << "1"; }
  auto refused = run(exchange->upload_batch({path}, nullptr, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Files are limited to 25 MB each.");
  EXPECT_EQ(recording->count("file-start"), 1u);
  auto paste = run(exchange->upload_batch({path}, nullptr, true));
  EXPECT_EQ(paste.error().text(), "Update the remote host to paste copied files.");
}

TEST_F(ProtocolOne, EmptyFileSendsStartAndEndOnly) {
  connect();
  auto none = run(exchange->upload_batch({}, nullptr, false));
  ASSERT_TRUE(none && none->empty());
  EXPECT_TRUE(recording->texts().empty());
  const std::string path = folder.sub("empty.txt");
  { std::ofstream(path) << ""; }
  auto names = run(exchange->upload_batch({path}, nullptr, false));
  ASSERT_TRUE(names) << names.error().to_string();
  EXPECT_EQ(recording->count("file-start"), 1u);
  EXPECT_EQ(recording->count("file-chunk"), 0u);
  ASSERT_EQ(recording->count("file-end"), 1u);
  EXPECT_NE(recording->texts().back().find(crypto::sha256_hex({})), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(host_downloads() + "/" + names->front()), 0u);
}

TEST_F(ProtocolOne, StoppedFileIsCancelledAndLeavesNothingOnTheHost) {
  connect();
  const std::string path = folder.sub("slow.bin");
  { std::ofstream(path, std::ios::binary) << pattern(1048576); }  // two seconds at the protocol-1 pace
  auto stop = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ctx, stop_after(clock, recording, "file-chunk", 3, stop), asio::detached);
  auto names = run(exchange->upload_batch({path}, stop, false));
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().text(), "Transfer cancelled");
  EXPECT_EQ(recording->count("cancel"), 1u);  // the host drops its partial file
  EXPECT_EQ(recording->count("file-end"), 0u);
  auto rows = exchange->snapshot().transfers;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "cancelled");
  EXPECT_GT(rows[0].bytes, 0u);
  pass(100ms);
  EXPECT_FALSE(std::filesystem::exists(host_downloads() + "/slow.bin"));
  EXPECT_TRUE(hidden_files(host_downloads()).empty());
}

TEST_F(ProtocolOne, ImageUploadOf8MiBIs683ChunksAndAFailureSendsCancel) {
  connect();
  std::vector<std::uint8_t> not_png(8388608, 0x42);
  auto wrote = run(exchange->write_with(Content::image(not_png), false));
  ASSERT_FALSE(wrote);  // the host cannot decode it
  EXPECT_EQ(recording->count("clipboard-image-chunk"), 683u);
  EXPECT_EQ(recording->count("cancel"), 1u);
  EXPECT_FALSE(exchange->digests().sent);
  auto texts = recording->texts();
  EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                         [](const std::string& t) {
                           return t.find("\"offset\":8380416") != std::string::npos &&
                                  t.find("clipboard-image-chunk") != std::string::npos;
                         }),
            texts.end());
}

TEST_F(ProtocolOne, TextWritesAndPullsAreRefusedOrInline) {
  connect();
  auto wrote = run(exchange->write_with(Content::text(std::string(32768, 'a')), false));
  ASSERT_TRUE(wrote) << wrote.error().to_string();
  EXPECT_EQ(recording->count("clipboard-write"), 1u);
  auto too_long = run(exchange->write_with(Content::text(std::string(32769, 'a')), false));
  EXPECT_EQ(too_long.error().text(), "Clipboard text is limited to 32 KB. Send a text file for larger content.");
  auto pulled = run(exchange->pull(std::nullopt));
  EXPECT_EQ(pulled.error().text(), "Update the remote host to receive files.");
  pasteboard->set(platform::fake::PasteboardContent::with_text(std::string(40000, 'h')));
  auto read = run(exchange->read_clipboard());
  ASSERT_FALSE(read);  // a protocol-1 host's refusal is the error
  EXPECT_NE(read.error().text().find("32 KB"), std::string::npos);
  EXPECT_EQ(recording->count("clipboard-image-release"), 1u);
}

}  // namespace
}  // namespace qs::viewer
