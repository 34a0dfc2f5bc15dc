// The channel task driven by a fake viewer, byte for byte.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "host/exchange/clipboard_image.h"
#include "tests/host/exchange/support.h"

namespace qs::host::exchange {
namespace {

using namespace testing;
using platform::fake::PasteboardContent;

// One batch id serves the whole suite: send_start puts it in each request, and a test that sends
// batch-end must name the same value to close what it opened.
constexpr std::string_view kBatch = "123e4567-e89b-12d3-a456-426614174000";

// Reads in binary mode so the bytes compare exactly. A file that can't be opened yields an empty
// string rather than an error, so the result proves something only against non-empty content.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ChannelTask : public ExchangeFixture {
 protected:
  // Builds the request as JSON text and returns the reply. `extra` is pasted in unescaped just
  // before the closing brace, so it must be empty or start with a comma, as in `,"name":"f"`. The
  // doubled braces are fmt's escape for literal ones.
  std::string send_start(int id, std::string_view kind, std::uint64_t size, std::string_view extra = "") {
    return request(fmt::format(R"({{"id":{},"op":"send-start","kind":"{}","size":{},"batch":"{}"{}}})", id, kind, size,
                               kBatch, extra));
  }
};

TEST_F(ChannelTask, OpeningAnnouncesCapabilitiesAndTheClipboard) {
  // The reply is compared as text, so the order of the keys counts as well as the values.
  EXPECT_EQ(start(),
            R"({"batchFiles":20,"batchLimit":10737418240,"clipboardEvents":true,"clipboardImages":true,"exchange":2,)"
            R"("fileLimit":4294967296,"imageLimit":67108864,"ready":true,"textLimit":4194304})");
  // With nothing on the pasteboard the event has an empty file list and neither a digest nor a
  // size.
  EXPECT_EQ(watch_event, R"({"event":"clipboard-changed","files":[]})");
}

TEST_F(ChannelTask, FileSentInFramesIsAcknowledgedAndSaved) {
  start();
  // 2097157 bytes make 65 frames: 64 full ones of 32768 bytes and a last one of 5. That covers
  // both acks at whole megabytes and the one for the remainder.
  const std::string content(2 * 1048576 + 5, 'q');
  EXPECT_EQ(send_start(1, "file", content.size(), R"(,"name":"big.bin")"), R"({"id":1,"ok":true,"result":{"transfer":1}})");
  std::uint32_t n = 0;
  std::vector<std::string> acks;
  // `n` counts frames while `at` counts bytes, and a frame carries both, so they have to advance
  // together. substr shortens the last payload by itself.
  for (std::size_t at = 0; at < content.size(); at += 32768, ++n) {
    send_binary(frame(1, n, at, std::string_view(content).substr(at, 32768)));
    while (channel->pending()) acks.push_back(next_text());
  }
  // Frame 31 completes 1048576 bytes and frame 63 completes 2097152. The final 5 bytes are
  // acknowledged although they are far from another full megabyte.
  EXPECT_EQ(acks, (std::vector<std::string>{R"({"event":"ack","offset":1048576,"transfer":1})",
                                            R"({"event":"ack","offset":2097152,"transfer":1})",
                                            R"({"event":"ack","offset":2097157,"transfer":1})"}));
  // The hash covers the whole file, not the last frame. The reply gives a path relative to the
  // folder that the test later resolves with folder.sub.
  EXPECT_EQ(request(fmt::format(R"({{"id":2,"op":"send-end","transfer":1,"sha256":"{}"}})", sha_hex(content))),
            R"({"id":2,"ok":true,"result":{"path":"Downloads/Quillstone/big.bin"}})");
  EXPECT_EQ(request(fmt::format(R"({{"id":3,"op":"batch-end","batch":"{}"}})", kBatch)), R"({"id":3,"ok":true,"result":{}})");
  EXPECT_EQ(file_text(folder.sub("Downloads/Quillstone/big.bin")), content);
}

TEST_F(ChannelTask, EmptyFileIsAcknowledgedBeforeItsReply) {
  start();
  send_start(1, "file", 0, R"(,"name":"empty.txt")");
  // No frame is sent for zero bytes, so no frame can prompt the ack. Sending without waiting for
  // the reply lets the next two reads check that the ack at offset 0 comes first.
  send_text(fmt::format(R"({{"id":2,"op":"send-end","transfer":1,"sha256":"{}"}})", sha_hex("")));
  EXPECT_EQ(next_text(), R"({"event":"ack","offset":0,"transfer":1})");
  EXPECT_EQ(next_text(), R"({"id":2,"ok":true,"result":{"path":"Downloads/Quillstone/empty.txt"}})");
}

TEST_F(ChannelTask, PastedFilesOfABatchGoOnThePasteboard) {
  start();
  // Both files share the batch and carry the paste flag. The pasteboard is looked at after
  // batch-end, when the two must appear together and in sending order.
  for (int i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "a.txt" : "b.txt";
    auto reply = send_start(10 + i, "file", 1, fmt::format(R"(,"name":"{}","paste":true)", name));
    // Each item gets its own transfer id, which its frames and its send-end must repeat, so it is
    // taken from the reply instead of being assumed.
    const auto id = protocol::parse_value(reply)->at("result").at("transfer").template get<std::uint32_t>();
    // Frame number and offset start from zero again for every transfer, even inside one batch.
    send_binary(frame(id, 0, 0, "x"));
    next_text();  // ack
    request(fmt::format(R"({{"id":20,"op":"send-end","transfer":{},"sha256":"{}"}})", id, sha_hex("x")));
  }
  EXPECT_EQ(request(fmt::format(R"({{"id":30,"op":"batch-end","batch":"{}"}})", kBatch)), R"({"id":30,"ok":true,"result":{}})");
  const auto items = pasteboard->content().items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(*items[0], "file://" + folder.sub("Downloads/Quillstone/a.txt"));
  EXPECT_EQ(*items[1], "file://" + folder.sub("Downloads/Quillstone/b.txt"));
  // The watch reports them as copied files.
  advance(250ms);
  // The event lists name and size without the folder, although the pasteboard itself holds full
  // file URLs.
  EXPECT_EQ(next_text(), R"({"event":"clipboard-changed","files":[{"dir":false,"name":"a.txt","size":1},)"
                         R"({"dir":false,"name":"b.txt","size":1}]})");
}

TEST_F(ChannelTask, SentTextIsPastedAndReportedWithItsSignature) {
  start();
  send_start(1, "text", 5, R"(,"paste":true)");
  send_binary(frame(1, 0, 0, "hello"));
  // Five bytes are the whole declared size, so the ack comes at once, without waiting for a
  // megabyte.
  EXPECT_EQ(next_text(), R"({"event":"ack","offset":5,"transfer":1})");
  EXPECT_EQ(request(fmt::format(R"({{"id":2,"op":"send-end","transfer":1,"sha256":"{}"}})", sha_hex("hello"))),
            R"({"id":2,"ok":true,"result":{}})");
  EXPECT_EQ(pasteboard->content().text, "hello");
  advance(250ms);
  // The digest is the kind, a colon and the SHA-256 of the text, so a viewer can recognise content
  // it sent itself.
  EXPECT_EQ(next_text(), fmt::format(R"({{"digest":"text:{}","event":"clipboard-changed","files":[],"size":5}})",
                                     sha_hex("hello")));
  // The clipboard item's temporary folder is private and empty again.
  const auto tmp = folder.sub(fmt::format("tmp/Quillstone-clipboard-{}/.part", ::geteuid()));
  // A missing folder would not pass as an empty one, so this also requires that the folder was
  // created.
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(ChannelTask, SentImageIsDecodedAndRecordedUnderTheGivenDigest) {
  start();
  platform::RgbaImage img{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  // The picture is encoded here because the wire carries PNG bytes while the pasteboard is later
  // compared as pixels.
  auto png = *encode_clipboard_png(img);
  const std::string bytes(png.begin(), png.end());
  // No paste flag is given, yet the image is expected on the pasteboard after send-end.
  send_start(1, "image", bytes.size());
  send_binary(frame(1, 0, 0, bytes));
  // Takes the ack out of the queue so that the request below reads its own reply.
  next_text();
  EXPECT_EQ(request(fmt::format(R"({{"id":2,"op":"send-end","transfer":1,"sha256":"{}"}})", sha_hex(bytes))),
            R"({"id":2,"ok":true,"result":{}})");
  EXPECT_EQ(pasteboard->content().image, img);
  advance(250ms);
  // Digest and size describe the PNG bytes that were sent, not the 8 bytes of pixels they decode
  // to.
  EXPECT_EQ(next_text(), fmt::format(R"({{"digest":"image:{}","event":"clipboard-changed","files":[],"size":{}}})",
                                     sha_hex(bytes), bytes.size()));
}

TEST_F(ChannelTask, BadFramesCancelOnlyTheirFile) {
  start();
  // Three bytes are shorter than the 16-byte frame header, so there is no transfer id to report
  // and the cancel carries null.
  send_binary({1, 2, 3});
  EXPECT_EQ(next_text(), R"({"error":"There is no file being sent.","op":"cancel","transfer":null})");
  send_start(1, "file", 10, R"(,"name":"f")");
  // Number and offset are right, but an empty payload while 10 bytes are outstanding makes no
  // progress and is refused like a frame out of order.
  send_binary(frame(1, 0, 0, ""));
  EXPECT_EQ(next_text(), R"({"error":"The file frames arrived in the wrong order.","op":"cancel","transfer":1})");
  // The transfer is already gone, so the answer concerns the missing file and not the malformed
  // hash.
  EXPECT_EQ(request(R"({"id":5,"op":"send-end","transfer":1,"sha256":"x"})"),
            R"({"error":"There is no file being sent.","id":5,"ok":false})");
  EXPECT_TRUE(fs::is_empty(folder.sub("Downloads/Quillstone/.part")));
}

TEST_F(ChannelTask, FrameOfAnotherTransferKeepsTheFile) {
  start();
  send_start(1, "file", 2, R"(,"name":"f")");
  // The cancel names the id found in the frame, 9. Transfer 1 keeps its position, which is why
  // frame 0 at offset 0 is still accepted for it afterwards.
  send_binary(frame(9, 0, 0, "ab"));
  EXPECT_EQ(next_text(), R"({"error":"The file frames arrived in the wrong order.","op":"cancel","transfer":9})");
  send_binary(frame(1, 0, 0, "ab"));
  EXPECT_EQ(next_text(), R"({"event":"ack","offset":2,"transfer":1})");
}

TEST_F(ChannelTask, OversizedFrameIsInvalid) {
  start();
  send_start(1, "file", 40000, R"(,"name":"f")");
  // The payload is one byte above the 32768 limit. The declared 40000 bytes leave room for it, so
  // the frame's length is the only thing wrong.
  send_binary(frame(1, 0, 0, std::string(32769, 'x')));
  EXPECT_EQ(next_text(), R"({"error":"This file frame is invalid.","op":"cancel","transfer":1})");
}

TEST_F(ChannelTask, TextMessageLimitEndsTheTask) {
  start();
  std::string pad = R"({"id":1,"op":"clipboard-image-release","x":")";
  // The 2 stands for the closing quote and brace, which brings the message to exactly 49152 bytes,
  // the largest that is answered.
  std::string exact = pad + std::string(49152 - pad.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), 49152u);
  EXPECT_EQ(request(exact), R"({"id":1,"ok":true,"result":{}})");
  // A trailing space keeps the JSON valid, so only the length, now 49153, can end the task. No
  // error reply goes out first.
  send_text(exact + " ");
  EXPECT_TRUE(ended);
  EXPECT_TRUE(quiet());
}

TEST_F(ChannelTask, RequestsWithoutAUsableIdAreNotAnswered) {
  start();
  // A missing id, a negative one, a fractional one and text that is not JSON are each dropped
  // silently, because there is no id a reply could refer to.
  send_text(R"({"op":"clipboard-read"})");
  send_text(R"({"id":-1,"op":"clipboard-read"})");
  send_text(R"({"id":1.5,"op":"pull"})");
  send_text("not json");
  EXPECT_TRUE(quiet());
}

TEST_F(ChannelTask, CancelWithAndWithoutId) {
  start();
  send_start(7, "file", 10, R"(,"name":"f")");
  // Without an id the cancel takes effect but is not answered; the second cancel below has one and
  // is. The next item becomes transfer 2, so a cancelled number is not handed out again.
  send_text(R"({"op":"cancel","transfer":1})");
  EXPECT_TRUE(quiet());
  // The item is gone, the batch survives.
  EXPECT_EQ(send_start(8, "file", 1, R"(,"name":"g")"), R"({"id":8,"ok":true,"result":{"transfer":2}})");
  EXPECT_EQ(request(R"({"id":9,"op":"cancel","transfer":2})"), R"({"id":9,"ok":true,"result":{}})");
  EXPECT_EQ(request(fmt::format(R"({{"id":10,"op":"batch-end","batch":"{}"}})", kBatch)), R"({"id":10,"ok":true,"result":{}})");
}

TEST_F(ChannelTask, ProtocolTwoWaitsForAProtocolOneUpload) {
  start();
  // A file-start reply has no transfer number. While that upload is open, a send-start is refused
  // rather than queued.
  EXPECT_EQ(request(R"({"id":1,"op":"file-start","name":"a","size":3})"), R"({"id":1,"ok":true,"result":{}})");
  EXPECT_EQ(send_start(2, "file", 1, R"(,"name":"b")"),
            R"({"error":"Wait for the current transfer to finish.","id":2,"ok":false})");
}

TEST_F(ChannelTask, IdleUploadIsDroppedAfterSixtySecondsWithoutEvents) {
  start();
  request(R"({"id":1,"op":"file-start","name":"a","size":6})");
  advance(59s);
  EXPECT_EQ(request(R"({"id":2,"op":"file-chunk","offset":0,"data":"YWJj"})"), R"({"id":2,"ok":true,"result":{}})");
  // Altogether 118 seconds have passed by now, so the upload survives only because the first chunk
  // restarted the idle time.
  advance(59s);
  EXPECT_EQ(request(R"({"id":3,"op":"file-chunk","offset":3,"data":"ZGVm"})"), R"({"id":3,"ok":true,"result":{}})");
  // Both chunks have arrived, yet a full 60 seconds of silence still drops the upload. No message
  // announces it; the viewer learns of it from the reply to file-end.
  advance(60s);
  EXPECT_EQ(request(fmt::format(R"({{"id":4,"op":"file-end","sha256":"{}"}})", sha_hex("abcdef"))),
            R"({"error":"No active file","id":4,"ok":false})");
  EXPECT_TRUE(fs::is_empty(folder.sub("Downloads/Quillstone/.part")));
}

TEST_F(ChannelTask, PullOfClipboardTextStreamsFramesAndDone) {
  pasteboard->set(PasteboardContent::with_text(std::string(40000, 't')));
  start();
  EXPECT_EQ(request(R"({"id":1,"op":"pull-clipboard"})"),
            R"({"id":1,"ok":true,"result":{"kind":"text","size":40000,"transfer":1}})");
  // Frames leave over virtual time, so the clock has to move before they can be read.
  advance(100ms);
  auto f0 = next();
  ASSERT_TRUE(f0.binary);
  auto d0 = *protocol::exchange::decode_frame(f0.data);
  EXPECT_EQ(d0.transfer, 1u);
  EXPECT_EQ(d0.number, 0u);
  EXPECT_EQ(d0.offset, 0u);
  EXPECT_EQ(d0.payload.size(), 32768u);
  auto f1 = next();
  auto d1 = *protocol::exchange::decode_frame(f1.data);
  EXPECT_EQ(d1.number, 1u);
  EXPECT_EQ(d1.offset, 32768u);
  // The second frame holds the remaining 7232 bytes; it is not padded to full length.
  EXPECT_EQ(d1.payload.size(), 40000u - 32768u);
  EXPECT_EQ(next_text(), fmt::format(R"({{"event":"done","sha256":"{}","transfer":1}})", sha_hex(std::string(40000, 't'))));
}

TEST_F(ChannelTask, PullOfACopiedFile) {
  const std::string path = folder.sub("copied.dat");
  { std::ofstream(path) << "copied bytes"; }
  pasteboard->set(PasteboardContent::with_files({"file://" + path}));
  start();
  EXPECT_EQ(watch_event, R"({"event":"clipboard-changed","files":[{"dir":false,"name":"copied.dat","size":12}]})");
  // The index counts into the file list of the last clipboard event, so 0 is the only valid one
  // here and 1 is refused below.
  EXPECT_EQ(request(R"({"id":1,"op":"pull","index":0})"),
            R"({"id":1,"ok":true,"result":{"kind":"file","name":"copied.dat","size":12,"transfer":1}})");
  advance(10ms);
  auto f = next();
  // Skips the 16-byte header to reach the payload.
  EXPECT_EQ(std::string(f.as_text().substr(16)), "copied bytes");
  EXPECT_EQ(next_text(), fmt::format(R"({{"event":"done","sha256":"{}","transfer":1}})", sha_hex("copied bytes")));
  EXPECT_EQ(request(R"({"id":2,"op":"pull","index":1})"), R"({"error":"That copied file is no longer available.","id":2,"ok":false})");
}

TEST_F(ChannelTask, SecondPullWaitsForTheFirst) {
  pasteboard->set(PasteboardContent::with_text(std::string(100000, 'w')));
  start();
  request(R"({"id":1,"op":"pull-clipboard"})");
  // Frames of the first pull may arrive ahead of the refusal, so the request is sent without
  // waiting and the loop below skips binary messages. Had the first pull finished, its done event
  // would be caught instead and the comparison would fail.
  send_text(R"({"id":2,"op":"pull-clipboard"})");
  std::string reply;
  while (reply.empty()) {
    auto m = next();
    if (!m.binary) reply = std::string(m.as_text());
  }
  EXPECT_EQ(reply, R"({"error":"Wait for the current download to finish.","id":2,"ok":false})");
}

// A picture whose PNG is larger than the pull window: noise does not compress.
platform::RgbaImage noise(std::uint32_t side) {
  platform::RgbaImage img{side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 4)};
  // The generator needs a non-zero start, since shifts and xors of zero stay zero. A fixed one
  // gives the same picture on every run.
  std::uint64_t x = 88172645463325252ull;
  for (auto& b : img.pixels) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return img;
}

TEST_F(ChannelTask, AcknowledgementsOutsideTheSentRangeChangeNothing) {
  // 1100 × 1100 × 4 is 4840000 bytes of noise, which leaves the PNG well above the 4194304-byte
  // window.
  pasteboard->set(PasteboardContent::with_image(noise(1100)));
  start();
  const auto reply = protocol::parse_value(request(R"({"id":1,"op":"pull-clipboard"})"));
  ASSERT_TRUE(reply);
  const auto size = reply->at("result").at("size").template get<std::uint64_t>();
  // Guards the test's own premise: without a full frame beyond the window, the last checks would
  // prove nothing.
  ASSERT_GT(size, 4194304u + 32768u);
  advance(3s);
  std::uint64_t bytes = 0;
  while (channel->pending() || !backlog.empty()) bytes += next().data.size() - 16;
  // The pull stops after 128 full frames, which fill the window, and waits for an ack.
  EXPECT_EQ(bytes, 4194304u);
  // This offset is beyond anything sent. If it were believed, the window would open and frames
  // would follow.
  send_text(R"({"event":"ack","transfer":1,"offset":99999999})");
  advance(1s);
  EXPECT_TRUE(quiet());
  // A valid ack for one frame frees exactly 32768 bytes, so one frame follows, starting where the
  // window had ended, and then the pull waits again.
  send_text(R"({"event":"ack","transfer":1,"offset":32768})");
  advance(1s);
  auto last = next();
  ASSERT_TRUE(last.binary);
  EXPECT_EQ(protocol::exchange::decode_frame(last.data)->offset, 4194304u);
  EXPECT_TRUE(quiet());
}

TEST_F(ChannelTask, ViewerCancellationStopsThePull) {
  pasteboard->set(PasteboardContent::with_text(std::string(200000, 'c')));
  session.pace->store(1);  // 50 bytes a second: the first frame, then a long pause
  start();
  request(R"({"id":1,"op":"pull-clipboard"})");
  advance(1ms);
  EXPECT_TRUE(next().binary);
  // The viewer stops a pull with a message shaped like a failed reply: no op and no id, only the
  // transfer number.
  send_text(R"({"ok":false,"transfer":1,"error":"stop"})");
  // At 50 bytes a second a full frame takes about 655 seconds, so an hour would have brought more
  // frames had the pull still been alive.
  advance(3600s);
  EXPECT_TRUE(quiet());
  // The new pull is accepted, which shows that the cancelled one no longer counts as the current
  // download.
  EXPECT_EQ(request(R"({"id":2,"op":"pull-clipboard"})").substr(0, 20), R"({"id":2,"ok":true,"r)");
}

TEST_F(ChannelTask, SecondOpenReplacesTheWatch) {
  start();
  // Opening again repeats the greeting and the clipboard event.
  channel->to_host.send(datachannel::channel_event::Open{});
  settle();
  EXPECT_EQ(next_text().substr(0, 14), R"({"batchFiles":)");
  EXPECT_EQ(next_text(), R"({"event":"clipboard-changed","files":[]})");
  pasteboard->set(PasteboardContent::with_text("new"));
  advance(250ms);
  EXPECT_EQ(next_text().substr(0, 11), R"({"digest":")");
  // Two watches running side by side would each report the new text, so silence after one event
  // shows that the first watch is gone.
  EXPECT_TRUE(quiet());
}

TEST_F(ChannelTask, RefusedReplyEndsTheTaskButARefusedAckDoesNot) {
  start();
  send_start(1, "file", 1, R"(,"name":"f")");
  // Refuses only messages that contain the quoted word ack. Losing one is tolerated and the task
  // goes on.
  channel->refuse = [](const Message& m) { return m.as_text().find("\"ack\"") != std::string_view::npos; };
  send_binary(frame(1, 0, 0, "z"));
  EXPECT_FALSE(ended);
  // Now replies are refused, recognised by their id. The request goes out with send_text because
  // no answer can arrive.
  channel->refuse = [](const Message& m) { return m.as_text().find("\"id\"") != std::string_view::npos; };
  send_text(R"({"id":2,"op":"clipboard-image-release"})");
  EXPECT_TRUE(ended);
}

TEST_F(ChannelTask, ClosedChannelDropsTheItemBeingReceived) {
  start();
  send_start(1, "file", 10, R"(,"name":"f")");
  // The item is still short of its 10 bytes when the channel closes, so its partial file has to be
  // removed by the ending task.
  channel->to_host.send(datachannel::channel_event::Closed{});
  settle();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(fs::is_empty(folder.sub("Downloads/Quillstone/.part")));
}

}  // namespace
}  // namespace qs::host::exchange
