/*
 * Tests the jobs that read and write the host pasteboard, first by direct calls and then through
 * the exchange channel. In the direct tests, read() hands the reading job an in-memory pasteboard,
 * the record of the host's last write and the current change count, and the tests compare the
 * event JSON and file list it returns. File cases use real files in a temporary folder, because
 * sizes and the folder flag come from disk. The Watch tests set the pasteboard, move time on with
 * advance() and then look at what the channel sent.
 */
#include "host/exchange/pasteboard_jobs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/host/exchange/support.h"

namespace qs::host::exchange {
namespace {

using namespace testing;
using platform::fake::MemoryPasteboard;
using platform::fake::PasteboardContent;

class PasteboardJobs : public ::testing::Test {
 protected:
  ClipboardChange read() { return read_pasteboard_job(&pasteboard, record, pasteboard.change_count()); }
  MemoryPasteboard pasteboard;
  input::HostClipboardWrite record;
  TempFolder folder;
};

TEST_F(PasteboardJobs, EmptyPasteboard) { EXPECT_EQ(read().event, R"({"event":"clipboard-changed","files":[]})"); }

TEST_F(PasteboardJobs, FilesComeWithoutDigest) {
  { std::ofstream(folder.sub("a.txt")) << "12345"; }
  // The stream was a temporary, so the file is already closed and its 5 bytes can be seen on disk.
  // Text is set as well to show that files win and that it adds no digest.
  auto content = PasteboardContent::with_files({file_url(folder.sub("a.txt")), file_url(folder.path())});
  content.text = "also text";
  pasteboard.set(content);
  auto change = read();
  ASSERT_EQ(change.files.size(), 2u);
  EXPECT_EQ(change.files[0], (PasteboardFile{"a.txt", folder.sub("a.txt"), 5, false}));
  EXPECT_TRUE(change.files[1].dir);
  EXPECT_EQ(change.event.find("digest"), std::string::npos);
}

TEST_F(PasteboardJobs, TooManyItemsGiveNoFilesAndNoDigest) {
  // The same existing folder 1025 times: the list is emptied because of its length and not because
  // a path is missing. It is not cut to a shorter list.
  std::vector<std::string> urls(1025, file_url(folder.path()));
  pasteboard.set(PasteboardContent::with_files(urls));
  EXPECT_EQ(read().event, R"({"event":"clipboard-changed","files":[]})");
}

TEST_F(PasteboardJobs, DeletedFileGivesAnEmptyList) {
  pasteboard.set(PasteboardContent::with_files({file_url(folder.sub("gone"))}));
  EXPECT_EQ(read().event, R"({"event":"clipboard-changed","files":[]})");
}

TEST_F(PasteboardJobs, OlderFileNameListIsUsedWithoutFileItems) {
  { std::ofstream(folder.sub("b")) << "x"; }
  PasteboardContent c;
  // Just the older list is filled, so the one file found must come from it.
  c.filenames = std::vector<std::string>{folder.sub("b")};
  pasteboard.set(c);
  ASSERT_EQ(read().files.size(), 1u);
}

TEST_F(PasteboardJobs, TextSignatureUpToFourMegabytes) {
  // 4194304 is 4 * 1024 * 1024, the largest text that gets a digest. One byte more, or no bytes,
  // still gives an event but without digest and size.
  pasteboard.set(PasteboardContent::with_text(std::string(4194304, 'a')));
  EXPECT_NE(read().event.find(R"("digest":"text:)"), std::string::npos);
  pasteboard.set(PasteboardContent::with_text(std::string(4194305, 'a')));
  EXPECT_EQ(read().event, R"({"event":"clipboard-changed","files":[]})");
  pasteboard.set(PasteboardContent::with_text(""));
  EXPECT_EQ(read().event, R"({"event":"clipboard-changed","files":[]})");
}

TEST_F(PasteboardJobs, HostWriteIsReportedWithItsRecordedSignature) {
  pasteboard.set(PasteboardContent::with_text("whatever"));
  // The entry carries the count that set() left behind, which ties it to this content. An image
  // signature on plain text proves that the recorded value is reported and not one computed from
  // "whatever".
  record.last = input::HostClipboardWrite::Entry{pasteboard.change_count(), {"image:" + std::string(64, 'f'), 42}};
  pasteboard.fail_reads(false);
  EXPECT_EQ(read().event, R"({"digest":"image:)" + std::string(64, 'f') +
                              R"(","event":"clipboard-changed","files":[],"size":42})");
}

TEST_F(PasteboardJobs, PictureIsSignedByItsPng) {
  platform::RgbaImage img{1, 1, {1, 2, 3, 4}};
  pasteboard.set(PasteboardContent::with_image(img));
  // The digest covers the encoded PNG and not the pixels, so this comparison needs the encoder to
  // give the same bytes for the same image.
  auto png = *encode_clipboard_png(img);
  EXPECT_EQ(read().event, fmt::format(R"({{"digest":"image:{}","event":"clipboard-changed","files":[],"size":{}}})",
                                      crypto::sha256_hex(png), png.size()));
}

TEST_F(PasteboardJobs, PutFiles) {
  EXPECT_EQ(put_files_job(&pasteboard, {}).error().text(), "There are no files to copy.");
  pasteboard.set(PasteboardContent::with_text("keep"));
  // One relative path refuses the whole list before anything is written, which is why "keep" is
  // still there afterwards.
  EXPECT_EQ(put_files_job(&pasteboard, {"/a", "relative"}).error().text(), "This file path is not supported.");
  EXPECT_EQ(pasteboard.content().text, "keep");
  EXPECT_EQ(put_files_job(nullptr, {"/a"}).error().text(), platform::kPasteboardUnavailableText);
  { std::ofstream(folder.sub("one two")) << "1"; }
  { std::ofstream(folder.sub("50%")) << "22"; }
  // A space and a percent sign must survive the trip through file URLs: escaped once when written,
  // decoded once when read.
  ASSERT_TRUE(put_files_job(&pasteboard, {folder.sub("one two"), folder.sub("50%")}));
  auto change = read();
  ASSERT_EQ(change.files.size(), 2u);
  EXPECT_EQ(change.files[0].name, "one two");
  EXPECT_EQ(change.files[1].name, "50%");
  EXPECT_EQ(*pasteboard.content().items[0], "file://" + folder.path() + "/one%20two");
}

TEST_F(PasteboardJobs, FileUrls) {
  EXPECT_EQ(*path_of_file_url("file:///tmp/a%20b"), "/tmp/a b");
  EXPECT_EQ(*path_of_file_url("file://localhost/tmp/x"), "/tmp/x");
  EXPECT_FALSE(path_of_file_url("file://otherhost/tmp/x"));
  EXPECT_FALSE(path_of_file_url("https://example.com/x"));
  // é is two bytes in UTF-8 and so becomes two escapes. A bare # or ? would start a fragment or
  // query and cut the path short.
  EXPECT_EQ(file_url("/tmp/é #?"), "file:///tmp/%C3%A9%20%23%3F");
}

class Watch : public ExchangeFixture {};

TEST_F(Watch, ChangeDuringTheReadIsReadAgain) {
  start();
  int reads = 0;
  // Runs inside the read and moves the change count the first time, so what was read may no longer
  // match the pasteboard.
  pasteboard->on_read([&] {
    if (++reads == 1) pasteboard->bump();
  });
  pasteboard->set(PasteboardContent::with_text("x"));
  advance(250ms);
  EXPECT_TRUE(quiet());  // the first read saw the count move: dropped
  pasteboard->on_read({});
  advance(250ms);
  EXPECT_EQ(next_text().substr(0, 11), R"({"digest":")");
}

// Events follow the change count, not the content. The last second without a copy shows that an
// unchanged count stays silent.
TEST_F(Watch, SameContentCopiedTwiceIsTwoEvents) {
  start();
  pasteboard->set(PasteboardContent::with_text("same"));
  advance(250ms);
  const auto first = next_text();
  pasteboard->set(PasteboardContent::with_text("same"));
  advance(250ms);
  EXPECT_EQ(next_text(), first);
  advance(1s);
  EXPECT_TRUE(quiet());
}

}  // namespace
}  // namespace qs::host::exchange
