// The local clipboard over an in-memory pasteboard (its limits), and
// clipboard sync between in-memory pasteboards on both sides, through the
// host's channel task.
#include <gtest/gtest.h>

#include "platform/fake/pasteboard.h"
#include "protocol/clipboard_image.h"
#include "tests/support/log_capture.h"
#include "tests/support/exchange_pair.h"
#include "viewer/exchange/clipboard.h"

namespace qs::viewer {
namespace {

using namespace testing;
using platform::RgbaImage;
using platform::fake::MemoryPasteboard;
using platform::fake::PasteboardContent;

// Four bytes per pixel, all 0x80. The width is widened first so that the product is computed in
// size_t: 5000 × 4000 gives 80,000,000 bytes.
RgbaImage image(std::uint32_t w, std::uint32_t h) {
  RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels.assign(static_cast<std::size_t>(w) * h * 4, 0x80);
  return img;
}

// The fixture keeps its own handle to the pasteboard that the clipboard under test uses, so tests
// can set content behind its back and inspect what it wrote. The board is declared first because
// local is built from it.
class LocalClipboard : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryPasteboard> board = std::make_shared<MemoryPasteboard>();
  clipboard::System local{board};
};

struct PictureCase {
  std::uint32_t w, h;
  bool read;
};
class LocalPictures : public LocalClipboard, public ::testing::WithParamInterface<PictureCase> {};
TEST_P(LocalPictures, AreBoundedBySideAndPixels) {
  board->set(PasteboardContent::with_image(image(GetParam().w, GetParam().h)));
  auto r = local.read();
  if (GetParam().read) {
    // Two layers: the outer result says whether reading worked, the inner one whether there was
    // content to sync.
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().to_string());
    EXPECT_EQ((*r)->kind, Content::Kind::Image);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Clipboard images are limited to 16 megapixels.");
  }
}
// 8192 × 2048 is exactly 16,777,216 pixels and passes. 8193 × 100 is far below that count but
// fails on its side, while 5000 × 4000 has short sides and fails on its 20,000,000 pixels.
INSTANTIATE_TEST_SUITE_P(Table, LocalPictures,
                         ::testing::Values(PictureCase{8192, 2048, true}, PictureCase{8193, 100, false},
                                           PictureCase{5000, 4000, false}, PictureCase{1, 1, true}));

// The limit is inclusive: 4 × 1024 × 1024 = 4194304 bytes are read whole, and one byte more yields
// nothing.
TEST_F(LocalClipboard, TextUpToFourMebibytes) {
  const auto before = test::count_logged("clipboard text over 4 MB is not synced");
  board->set(PasteboardContent::with_text(std::string(4194304, 't')));
  auto r = local.read();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->bytes.size(), 4194304u);
  board->set(PasteboardContent::with_text(std::string(4194305, 't')));
  r = local.read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // no content, not an error, and one debug line
  EXPECT_EQ(test::count_logged("clipboard text over 4 MB is not synced"), before + 1);
}

TEST_F(LocalClipboard, FilesEmptyAndImageBeforeText) {
  auto both = PasteboardContent::with_image(image(2, 2));
  both.text = "also";
  board->set(both);
  EXPECT_EQ((*local.read())->kind, Content::Kind::Image);
  // Files take precedence over text: the read yields no content although the text could have been
  // synced.
  auto files = PasteboardContent::with_files({"file:///tmp/x"});
  files.text = "also";
  board->set(files);
  EXPECT_FALSE(*local.read());
  board->set(PasteboardContent{});
  auto empty = local.read();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST_F(LocalClipboard, WritesPngOnlyAndChecksItsHeaderFirst) {
  board->set(PasteboardContent::with_text("before"));
  // Taken after the set above, so the later inequality can only come from writes through local.
  const auto count = local.change_count();
  // Four bytes that are no PNG are refused, and the text on the board survives.
  EXPECT_FALSE(local.write(Content::image({1, 2, 3, 4})));
  EXPECT_EQ(**board->text(), "before");
  // A header that claims 9000 × 10 pixels: refused before any decoding.
  std::vector<std::uint8_t> huge = *protocol::exchange::encode_clipboard_png(image(1, 1));
  // A PNG holds its width in bytes 16 to 19 and its height in bytes 20 to 23, high byte first:
  // 0x2328 is 9000. Bytes 20 to 22 are already zero from the height of 1. The header's checksum is
  // not updated, so getting the size message shows that the size is checked before the checksum
  // could matter.
  huge[16] = 0;
  huge[17] = 0;
  huge[18] = 0x23;
  huge[19] = 0x28;  // 9000
  huge[23] = 10;
  auto refused = local.write(Content::image(huge));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Clipboard images are limited to 16 megapixels.");
  auto png = *protocol::exchange::encode_clipboard_png(image(3, 2));
  ASSERT_TRUE(local.write(Content::image(png)));
  EXPECT_NE(local.change_count(), count);
  EXPECT_EQ((*board->image())->width, 3u);
  ASSERT_TRUE(local.write(Content::text("written")));
  EXPECT_EQ(**board->text(), "written");
}

// Runs clipboard::sync on the viewer's side against the exchange that connect() sets up. Tests
// call connect() first and then start_sync() once, since it moves the change stream out of
// changes.
class Sync : public ExchangePair {
 protected:
  void start_sync() {
    // Published before the task is spawned, so sync starts out focused.
    focus_watch.publish(true);
    asio::co_spawn(ctx, clipboard::sync(exchange, local, std::move(*changes), &focus_watch),
                   [this](std::exception_ptr) { sync_ended = true; });
  }
  // Shutting the exchange down makes the sync task end, and the short pass lets it do so while
  // focus_watch and sync_ended still exist: the task holds a pointer to the first and its
  // completion handler writes the second.
  ~Sync() override {
    if (exchange) exchange->shutdown();
    pass(10ms);
    EXPECT_TRUE(sync_ended);
  }
  std::shared_ptr<MemoryPasteboard> viewer_board = std::make_shared<MemoryPasteboard>();
  std::shared_ptr<clipboard::System> local = std::make_shared<clipboard::System>(viewer_board);
  Watch<bool> focus_watch{false};
  bool sync_ended = false;
};

TEST_F(Sync, LocalCopiesGoOnceAndHostEchoesAreNotReadBack) {
  viewer_board->set(PasteboardContent::with_text("already here"));
  connect();
  start_sync();
  pass(1s);
  EXPECT_EQ(recording->count("send-start"), 0u);  // what was there at the start is not sent
  const auto reads = recording->count("clipboard-content");  // the host's first announcement
  // Noted before the copy, so that announced_after waits for an announcement newer than this one.
  const auto revision = exchange->remote_files().first;
  viewer_board->set(PasteboardContent::with_text("copied here"));
  ASSERT_TRUE(pass_until([&] { return text_on(*pasteboard) == "copied here"; }));
  ASSERT_TRUE(announced_after(revision));
  // Leaves time after the announcement for a wrong read to show up; without it the unchanged count
  // would prove little.
  pass(500ms);
  EXPECT_EQ(recording->count("send-start"), 1u);
  // The host announced the new content; it is this viewer's own: no read.
  EXPECT_EQ(recording->count("clipboard-content"), reads);
  viewer_board->set(PasteboardContent::with_text("copied here"));  // same content again
  pass(1s);
  EXPECT_EQ(recording->count("send-start"), 1u);
}

TEST_F(Sync, HostCopiesAreWrittenHereAndNotSentBack) {
  connect();
  start_sync();
  pass(1s);
  const auto reads = recording->count("clipboard-content");
  pasteboard->set(PasteboardContent::with_text("copied on the host"));
  EXPECT_TRUE(pass_until([&] { return text_on(*viewer_board) == "copied on the host"; }));
  // One host copy costs exactly one read.
  EXPECT_EQ(recording->count("clipboard-content"), reads + 1);
  pass(1s);
  // Writing the host's text changes the viewer's pasteboard too, and that change must not be taken
  // for a local copy.
  EXPECT_EQ(recording->count("send-start"), 0u);
}

TEST_F(Sync, LargeHostTextComesThroughThePull) {
  connect();
  start_sync();
  pass(1s);
  const std::string big(100000, 'b');
  pasteboard->set(PasteboardContent::with_text(big));
  EXPECT_TRUE(pass_until([&] { return text_on(*viewer_board) == big; }));
  // Text of 100,000 bytes is fetched with a separate pull request, and only one.
  EXPECT_EQ(recording->count("pull-clipboard"), 1u);
}

TEST_F(Sync, UnfocusedNothingMoves) {
  viewer_board->set(PasteboardContent::with_text("already here"));
  connect();
  start_sync();
  pass(1s);
  const auto reads = recording->count("clipboard-content");
  const auto revision = exchange->remote_files().first;
  // Focus goes away before either side changes, so both changes fall into the unfocused time.
  focus_watch.publish(false);
  pasteboard->set(PasteboardContent::with_text("host while away"));
  viewer_board->set(PasteboardContent::with_text("here while away"));
  ASSERT_TRUE(announced_after(revision));  // the host's change came while away
  pass(1s);
  EXPECT_EQ(recording->count("clipboard-content"), reads);
  EXPECT_EQ(recording->count("send-start"), 0u);
  focus_watch.publish(true);  // the local copy wins over the host's change
  EXPECT_TRUE(pass_until([&] { return text_on(*pasteboard) == "here while away"; }));
  // Time for the older host text to arrive after all; the viewer's board must still hold its own
  // copy.
  pass(1s);
  EXPECT_EQ(text_on(*viewer_board), "here while away");
}

TEST_F(Sync, OldHostWithoutEventsTurnsSyncOff) {
  // Installed before connect() so that it already applies to the messages exchanged there. The 22
  // characters replaced are the whole searched text, and a message without it passes unchanged.
  rewrite = [](std::string t) {
    auto at = t.find("\"clipboardEvents\":true");
    if (at != std::string::npos) t.replace(at, 22, "\"clipboardEvents\":false");
    return t;
  };
  connect();
  start_sync();
  pass(10ms);
  // Checked before the destructor shuts the exchange down, so the task ended by itself.
  EXPECT_TRUE(sync_ended);
}

// A change becomes pending only if both its revision and its digest are new. The accepted one also
// drops the content still waiting in unwritten.
TEST(SyncCopies, RemoteChangeRules) {
  clipboard::Copies c;
  c.unwritten = Content::text("old");
  c.remote_change({1, std::string("text:a"), 1});
  EXPECT_TRUE(c.pending);
  EXPECT_FALSE(c.unwritten);
  // Cleared by hand so that the next checks see only what their own call sets.
  c.pending.reset();
  c.remote_change({1, std::string("text:b"), 1});  // same revision
  EXPECT_FALSE(c.pending);
  // The digest still matches the first change, so the rejected "text:b" did not replace it.
  c.remote_change({1, std::string("text:a"), 2});  // same digest
  EXPECT_FALSE(c.pending);
  // Without a digest there is nothing to compare, so the newer revision alone makes it pending.
  c.remote_change({1, std::nullopt, 3});
  EXPECT_TRUE(c.pending);
}

}  // namespace
}  // namespace qs::viewer
