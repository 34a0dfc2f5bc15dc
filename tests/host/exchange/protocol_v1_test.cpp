// Protocol 1 through the channel task, request by request.
#include <gtest/gtest.h>

#include "host/exchange/clipboard_image.h"
#include "tests/host/exchange/support.h"

namespace qs::host::exchange {
namespace {

using namespace testing;
using platform::fake::PasteboardContent;

// Encodes raw bytes without looking at them, so it serves for PNG data and for deliberately broken
// UTF-8 too.
std::string b64(std::string_view s) { return base64_encode(as_bytes(s)); }

// Builds the exact reply texts to compare with. Replies are compared as strings, so key order
// counts: the keys are alphabetical, which puts "error" before "id" and "result" last.
class ProtocolOne : public ExchangeFixture {
 protected:
  void SetUp() override { start(); }
  std::string ok(int id, std::string_view result = "{}") {
    return fmt::format(R"({{"id":{},"ok":true,"result":{}}})", id, result);
  }
  std::string error(int id, std::string_view text) { return fmt::format(R"({{"error":"{}","id":{},"ok":false}})", text, id); }
};

TEST_F(ProtocolOne, ClipboardReadSizes) {
  // The limit counts the text before encoding: 32768 bytes pass although they take 43692
  // characters in base64. One byte more is refused, and no part of the text is sent.
  pasteboard->set(PasteboardContent::with_text(std::string(32768, 'x')));
  EXPECT_EQ(request(R"({"id":1,"op":"clipboard-read"})"), ok(1, fmt::format(R"({{"text":"{}"}})", b64(std::string(32768, 'x')))));
  pasteboard->set(PasteboardContent::with_text(std::string(32769, 'x')));
  EXPECT_EQ(request(R"({"id":2,"op":"clipboard-read"})"),
            error(2, "Clipboard text exceeds 32 KB. Use a larger clipboard transfer."));
  // Empty text is a successful read with an empty string, unlike a pasteboard that holds files,
  // which is an error for both operations below.
  pasteboard->set(PasteboardContent::with_text(""));
  EXPECT_EQ(request(R"({"id":3,"op":"clipboard-read"})"), ok(3, R"({"text":""})"));
  pasteboard->set(PasteboardContent::with_files({"file:///tmp"}));
  EXPECT_EQ(request(R"({"id":4,"op":"clipboard-read"})"),
            error(4, "The clipboard contains files. Choose Receive under Clipboard & Files."));
  EXPECT_EQ(request(R"({"id":5,"op":"clipboard-content"})"),
            error(5, "The clipboard contains files. Choose Receive under Clipboard & Files."));
}

TEST_F(ProtocolOne, ClipboardWriteChecksTheText) {
  EXPECT_EQ(request(fmt::format(R"({{"id":1,"op":"clipboard-write","text":"{}"}})", b64("héllo"))), ok(1));
  EXPECT_EQ(pasteboard->content().text, "héllo");
  // The byte FF never occurs in UTF-8. The base64 around it is valid, so the refusal comes from
  // the check of the decoded text.
  EXPECT_EQ(request(fmt::format(R"({{"id":2,"op":"clipboard-write","text":"{}"}})", b64("\xFF"))),
            error(2, "This text is not valid UTF-8."));
  // Broken base64, a missing field and an unknown operation each get an error reply, and the
  // channel goes on answering. Just the first nine characters are compared, which leaves the
  // wording open.
  EXPECT_EQ(request(R"({"id":3,"op":"clipboard-write","text":"a"})").substr(0, 9), R"({"error":)");
  EXPECT_EQ(request(R"({"id":4,"op":"clipboard-write"})").substr(0, 9), R"({"error":)");
  EXPECT_EQ(request(R"({"id":5,"op":"no-such-op"})").substr(0, 9), R"({"error":)");
}

TEST_F(ProtocolOne, ImageUploadIsCheckedDecodedAndWritten) {
  platform::RgbaImage img{1, 1, {9, 8, 7, 6}};
  auto png = *encode_clipboard_png(img);
  const std::string bytes(png.begin(), png.end());
  // Size 0 gets the same text as a size that is too large. 8388609 is one byte over 8 * 1024 *
  // 1024. Neither refusal leaves an upload open, since the next start succeeds.
  EXPECT_EQ(request(R"({"id":1,"op":"clipboard-image-start","size":0})"), error(1, "Clipboard image exceeds 8 MB"));
  EXPECT_EQ(request(R"({"id":2,"op":"clipboard-image-start","size":8388609})"), error(2, "Clipboard image exceeds 8 MB"));
  EXPECT_EQ(request(fmt::format(R"({{"id":3,"op":"clipboard-image-start","size":{}}})", bytes.size())), ok(3));
  EXPECT_EQ(request(fmt::format(R"({{"id":4,"op":"clipboard-image-chunk","offset":0,"data":"{}"}})", b64(bytes))), ok(4));
  EXPECT_EQ(request(fmt::format(R"({{"id":5,"op":"clipboard-image-end","sha256":"{}"}})", sha_hex(bytes))), ok(5));
  // The pasteboard gets the decoded pixels, while the signature below is taken from the uploaded
  // PNG bytes.
  EXPECT_EQ(pasteboard->content().image, img);
  // The host's side writes this record too, so `last` is read under its mutex.
  std::lock_guard lock(record->mu);
  EXPECT_EQ(record->last->signature.text, "image:" + sha_hex(bytes));
}

TEST_F(ProtocolOne, ShortImageFailsItsCheckWithoutDecoding) {
  // Four bytes are announced and three sent. The checksum matches those three, so the length is
  // what fails. "abc" is no PNG either, yet the integrity error is the one reported, so that check
  // comes before decoding.
  request(R"({"id":1,"op":"clipboard-image-start","size":4})");
  request(fmt::format(R"({{"id":2,"op":"clipboard-image-chunk","offset":0,"data":"{}"}})", b64("abc")));
  EXPECT_EQ(request(fmt::format(R"({{"id":3,"op":"clipboard-image-end","sha256":"{}"}})", sha_hex("abc"))),
            error(3, "Image integrity check failed"));
  // The failed end also closed the upload, so a late chunk finds nothing to join.
  EXPECT_EQ(request(R"({"id":4,"op":"clipboard-image-chunk","offset":0,"data":"YQ=="})"), error(4, "No active image"));
}

TEST_F(ProtocolOne, ContentSnapshotIsReadInChunks) {
  platform::RgbaImage img{64, 64, std::vector<std::uint8_t>(64 * 64 * 4)};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
  pasteboard->set(PasteboardContent::with_image(img));
  auto png = *encode_clipboard_png(img);
  EXPECT_EQ(request(R"({"id":1,"op":"clipboard-content"})"),
            ok(1, fmt::format(R"({{"mime":"image/png","sha256":"{}","size":{}}})", crypto::sha256_hex(png), png.size())));
  std::string got;
  // The step has to equal the host's chunk size: a larger one would leave gaps and a smaller one
  // would repeat bytes. A PNG of 20000 bytes, for example, would take two reads, at 0 and at
  // 12288.
  for (std::size_t at = 0; at < png.size(); at += 12288) {
    auto r = protocol::parse_value(request(fmt::format(R"({{"id":2,"op":"clipboard-image-read","offset":{}}})", at)));
    got += [&] {
      auto d = *base64_decode(r->at("result").at("data").get<std::string>());
      return std::string(d.begin(), d.end());
    }();
  }
  EXPECT_EQ(got, std::string(png.begin(), png.end()));
  // Reading the last chunk keeps the snapshot, since this request still gets the offset error. The
  // bad offset then drops it, as the next request shows, even though offset 0 was valid before.
  EXPECT_EQ(request(fmt::format(R"({{"id":3,"op":"clipboard-image-read","offset":{}}})", png.size())),
            error(3, "Invalid image offset"));
  EXPECT_EQ(request(R"({"id":4,"op":"clipboard-image-read","offset":0})"), error(4, "No clipboard image snapshot"));
  pasteboard->set(PasteboardContent::with_text("plain"));
  EXPECT_EQ(request(R"({"id":5,"op":"clipboard-content"})"), ok(5, fmt::format(R"({{"mime":"text/plain","text":"{}"}})", b64("plain"))));
}

TEST_F(ProtocolOne, FileUploadInBase64Chunks) {
  // 26214401 is one byte over 25 * 1024 * 1024. This refusal and the one for the name leave
  // nothing active, so the third start is accepted.
  EXPECT_EQ(request(R"({"id":1,"op":"file-start","name":"a.txt","size":26214401})"),
            error(1, "Files are limited to 25 MB each with this viewer."));
  EXPECT_EQ(request(R"({"id":2,"op":"file-start","name":"../a","size":3})"), error(2, "This file name is not supported."));
  EXPECT_EQ(request(R"({"id":3,"op":"file-start","name":"a.txt","size":6})"), ok(3));
  // Files and images share one slot. The refused image start does not disturb the open file, whose
  // chunks are accepted next.
  EXPECT_EQ(request(R"({"id":4,"op":"clipboard-image-start","size":10})"), error(4, "A transfer is already active"));
  EXPECT_EQ(request(fmt::format(R"({{"id":5,"op":"file-chunk","offset":0,"data":"{}"}})", b64("abc"))), ok(5));
  // The offset is the number of bytes already sent: 0 for "abc", then 3 for "def". The checksum at
  // the end covers both together.
  EXPECT_EQ(request(fmt::format(R"({{"id":6,"op":"file-chunk","offset":3,"data":"{}"}})", b64("def"))), ok(6));
  EXPECT_EQ(request(fmt::format(R"({{"id":7,"op":"file-end","sha256":"{}"}})", sha_hex("abcdef"))), ok(7, R"({"name":"a.txt"})"));
  EXPECT_EQ(fs::file_size(folder.sub("Downloads/Quillstone/a.txt")), 6u);
}

TEST_F(ProtocolOne, OversizedChunkDropsTheFile) {
  request(R"({"id":1,"op":"file-start","name":"a.txt","size":20000})");
  // 12289 bytes would fit in the announced 20000 but are one more than a chunk may hold. The whole
  // upload is dropped, not just the chunk, and its partial file is removed.
  EXPECT_EQ(request(fmt::format(R"({{"id":2,"op":"file-chunk","offset":0,"data":"{}"}})", b64(std::string(12289, 'z')))),
            error(2, "Invalid file chunk"));
  EXPECT_EQ(request(fmt::format(R"({{"id":3,"op":"file-chunk","offset":0,"data":"{}"}})", b64("z"))), error(3, "No active file"));
  EXPECT_TRUE(fs::is_empty(folder.sub("Downloads/Quillstone/.part")));
}

TEST_F(ProtocolOne, ImageStartWhileABatchIsOpen) {
  request(R"({"id":1,"op":"send-start","kind":"file","size":1,"name":"x","batch":"123e4567e89b12d3a456426614174000"})");
  send_binary(frame(1, 0, 0, "x"));
  // Takes the acknowledgement of the frame off the channel, so that the next request reads its own
  // reply.
  next_text();
  request(fmt::format(R"({{"id":2,"op":"send-end","transfer":1,"sha256":"{}"}})", sha_hex("x")));
  // The file is finished but its batch was never ended, and an open batch alone is enough to block
  // an image upload.
  EXPECT_EQ(request(R"({"id":3,"op":"clipboard-image-start","size":10})"), error(3, "A transfer is already active"));
  // A cancel with a numeric transfer keeps the batch; without one it goes.
  EXPECT_EQ(request(R"({"id":4,"op":"cancel","transfer":99})"), ok(4));
  EXPECT_EQ(request(R"({"id":5,"op":"clipboard-image-start","size":10})"), error(5, "A transfer is already active"));
  EXPECT_EQ(request(R"({"id":6,"op":"cancel"})"), ok(6));
  EXPECT_EQ(request(R"({"id":7,"op":"clipboard-image-start","size":10})"), ok(7));
}

TEST_F(ProtocolOne, CopySelectionPressesCopy) {
  // Throws away earlier input events, so the C found below must come from this request.
  injector->take_events();
  EXPECT_EQ(request(R"({"id":1,"op":"copy-selection"})"), ok(1));
  bool copied = false;
  for (auto& e : injector->take_events())
    if (auto* c = std::get_if<platform::fake::CharacterClicked>(&e)) copied = copied || c->c == U'c';
  EXPECT_TRUE(copied);
}

}  // namespace
}  // namespace qs::host::exchange
