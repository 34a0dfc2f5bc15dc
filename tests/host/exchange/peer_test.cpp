// The exchange channel task over a real peer connection: two of our peer
// connections on loopback sockets (ICE, DTLS, SCTP; 127.0.0.1 only, no
// STUN server), the viewer's "exchange" channel served by the host's task
// on the real clock, as a session serves it. Files go up in frames with
// acknowledgements; a copied file comes down through the pull sender, whose
// window waits for the viewer's acknowledgements.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "host/exchange/channel_task.h"
#include "host/input/thread.h"
#include "platform/fake/display_server.h"
#include "platform/fake/input_injector.h"
#include "platform/fake/pasteboard.h"
#include "protocol/exchange.h"
#include "tests/host/exchange/support.h"
#include "tests/support/eventually.h"
#include "tests/transport/datachannel/viewer_channels.h"
#include "tests/transport/peer/peers.h"

namespace qs::host::exchange {
namespace {

using namespace std::chrono_literals;
using datachannel::Message;
namespace fs = std::filesystem;

using testing::sha_hex;
using testing::TempFolder;

// Holds both ends of the connection. A test must call connect(), because the destructor expects
// `ended`, which is set nowhere but in the completion handler of the task started there.
class OverPeerConnection : public ::testing::Test {
 protected:
  OverPeerConnection() {
    input::InputServices s = input::testing::fake_services(
        injector, std::make_shared<platform::fake::FakeDisplayServer>(platform::PixelSize{1920, 1080}), real_clock());
    // The input thread and the exchange services get the same pasteboard and the same write
    // record, so a write made by one side is recognised by the other. The lambda keeps `this`, so
    // the fixture must outlive its use by the input thread.
    s.make_pasteboard = [this]() -> Result<std::shared_ptr<platform::Pasteboard>> { return pasteboard; };
    s.clipboard_record = record;
    input = *input::start_thread(std::move(s));
    services.pasteboard = pasteboard;
    services.clipboard_record = record;
    services.downloads = folder.sub("Downloads");
    services.temp_root = folder.sub("tmp");
    // The temp root is made in advance. Downloads is not: the upload has to create it.
    fs::create_directories(folder.sub("tmp"));
  }
  ~OverPeerConnection() override {
    // Closing the viewer's end is what lets the host's task finish. `mine` is null if connect()
    // stopped early. The wait matters because the completion handler writes to a member of this
    // fixture.
    if (mine) mine->close();
    // The host's task ends with its channel, before the connections go.
    EXPECT_TRUE(test::eventually([&] { return ended.load(); })) << "the exchange task did not end after the close";
    mine.reset();
    viewer.reset();
    host.reset();
    input::send_command_blocking(input, true);
  }

  // Connects the two peers with the viewer's "exchange" channel and starts
  // the host's task on the channel the host accepts.
  void connect() {
    host = std::make_unique<peer::testing::Peer>(rt, peer::testing::host_media(), peer::testing::standard_chain(),
                                                 peer::testing::loopback_config());
    viewer = std::make_unique<peer::testing::Peer>(rt, peer::testing::viewer_media(), peer::testing::standard_chain(),
                                                   peer::testing::loopback_config());
    ASSERT_TRUE(host->pc && viewer->pc);
    // Label and reliability come from the viewer's own channel table, so the test opens the
    // channel with the settings listed there. It relies on "exchange" being the first entry.
    const auto& [label, reliability] = datachannel::testing::kViewerChannels.front();
    ASSERT_EQ(label, "exchange");
    auto made = rt.block_on(viewer->pc->create_data_channel({label, "", reliability, std::nullopt}));
    ASSERT_TRUE(made) << made.error().to_string();
    mine = *made;
    // The channel is created before this step so that the session description already has a data
    // section to negotiate.
    peer::testing::negotiate(rt, *viewer, *host);
    ASSERT_TRUE(host->wait([&] { return host->channels.size() == 1; }, 15s)) << host->states_text();
    std::shared_ptr<datachannel::DataChannel> theirs;
    {
      // Accepted channels are added from another thread. The pointer is copied under the lock and
      // used after it is released.
      std::lock_guard l(host->mu);
      theirs = host->channels.front();
    }
    ASSERT_EQ(theirs->label(), "exchange");
    // The handler ignores the exception it is given, so a task that throws counts as ended just
    // like one that returns.
    asio::co_spawn(rt.executor(), channel_task(exchange_channel(theirs), input, session, services),
                   [this](std::exception_ptr) { ended = true; });
  }

  // Blocks until the next message. After a close it records a failure and returns an empty text,
  // so callers go on without a null check and the pull loop below still ends.
  Message receive() {
    auto m = rt.block_on(datachannel::testing::next_message(mine));
    if (!m) {
      ADD_FAILURE() << "the channel closed";
      return Message::text("");
    }
    return std::move(*m);
  }
  std::string receive_text() {
    Message m = receive();
    EXPECT_FALSE(m.binary);
    return std::string(m.as_text());
  }
  void say(Message m) { ASSERT_TRUE(rt.block_on(mine->send(std::move(m)))); }

  // Declared first and so destroyed last: the channels and peers below run on it.
  Runtime rt{2};
  TempFolder folder;
  std::shared_ptr<platform::fake::RecordingInjector> injector = std::make_shared<platform::fake::RecordingInjector>();
  std::shared_ptr<platform::fake::MemoryPasteboard> pasteboard = std::make_shared<platform::fake::MemoryPasteboard>();
  std::shared_ptr<input::HostClipboardWrite> record = std::make_shared<input::HostClipboardWrite>();
  // A placeholder so that the member can be constructed; the constructor body replaces it with the
  // handle of the real input thread.
  input::InputHandle input{input::make_command_channel<input::InputCommand>(1).first, nullptr};
  SessionValues session;
  ExchangeServices services;
  std::unique_ptr<peer::testing::Peer> host, viewer;
  std::shared_ptr<datachannel::DataChannel> mine;
  // Set on a runtime thread and polled by the test thread, hence atomic.
  std::atomic<bool> ended{false};
};

TEST_F(OverPeerConnection, AFileGoesUpAndACopiedFileComesDownThroughTheWindow) {
  pasteboard->set(platform::fake::PasteboardContent::with_text("host text"));
  connect();
  // An ASSERT inside connect() leaves just that function, so the test has to stop here itself.
  ASSERT_FALSE(HasFatalFailure());
  // The greeting comes before any clipboard event. Its first 14 characters are enough to recognise
  // it.
  EXPECT_EQ(receive_text().substr(0, 14), R"({"batchFiles":)");
  EXPECT_EQ(receive_text(), fmt::format(R"({{"digest":"text:{}","event":"clipboard-changed","files":[],"size":9}})",
                                        sha_hex("host text")));

  // Up: 3 MiB in 32 KiB frames, acknowledged at each MiB.
  std::string up(3 << 20, '\0');
  // Random bytes make a lost, repeated or misplaced frame show up in the checksum and in the
  // comparison.
  fill_random_or_abort(std::span(reinterpret_cast<std::uint8_t*>(up.data()), up.size()));
  say(Message::text(fmt::format(
      R"({{"id":1,"op":"send-start","kind":"file","size":{},"name":"up.bin","batch":"123e4567e89b12d3a456426614174000"}})",
      up.size())));
  EXPECT_EQ(receive_text(), R"({"id":1,"ok":true,"result":{"transfer":1}})");
  std::vector<std::uint8_t> bytes;
  std::uint32_t n = 0;
  // 3 MiB makes 96 frames: n runs from 0 to 95, and the last one starts at 95 * 32768 = 3112960.
  // The acknowledgements wait in the channel meanwhile and are read afterwards.
  for (std::size_t at = 0; at < up.size(); at += 32768, ++n) {
    protocol::exchange::encode_frame(bytes, 1, n, at, as_bytes(std::string_view(up).substr(at, 32768)));
    say(Message::bytes(bytes));
  }
  for (std::uint64_t mib = 1; mib <= 3; ++mib)
    EXPECT_EQ(receive_text(), fmt::format(R"({{"event":"ack","offset":{},"transfer":1}})", mib << 20));
  say(Message::text(fmt::format(R"({{"id":2,"op":"send-end","transfer":1,"sha256":"{}"}})", sha_hex(up))));
  EXPECT_EQ(receive_text(), R"({"id":2,"ok":true,"result":{"path":"Downloads/Quillstone/up.bin"}})");
  {
    std::ifstream in(folder.sub("Downloads/Quillstone/up.bin"), std::ios::binary);
    std::string landed((std::istreambuf_iterator<char>(in)), {});
    // Compared with == inside EXPECT_TRUE so that a failure prints a size and not megabytes of
    // random bytes.
    EXPECT_TRUE(landed == up) << "the received file differs (" << landed.size() << " bytes)";
  }

  // Down: a copied 5 MiB file. The sender runs at most 4 MiB ahead of the
  // last acknowledgement, so the viewer acknowledges as it reads.
  std::string down(5 << 20, '\0');
  fill_random_or_abort(std::span(reinterpret_cast<std::uint8_t*>(down.data()), down.size()));
  { std::ofstream(folder.sub("copied.bin"), std::ios::binary) << down; }
  pasteboard->set(platform::fake::PasteboardContent::with_files({"file://" + folder.sub("copied.bin")}));
  EXPECT_EQ(receive_text(), fmt::format(R"({{"event":"clipboard-changed","files":[{{"dir":false,"name":"copied.bin","size":{}}}]}})",
                                        down.size()));
  // The index points into the file list of the event just received. The upload took transfer 1 and
  // this pull gets 2, so both directions draw on one sequence of ids.
  say(Message::text(R"({"id":3,"op":"pull","index":0})"));
  const std::string reply = receive_text();
  EXPECT_EQ(reply.substr(0, 28), R"({"id":3,"ok":true,"result":{)") << reply;
  std::string pulled;
  std::uint64_t acked = 0;
  for (;;) {
    Message m = receive();
    if (!m.binary) {
      EXPECT_EQ(std::string(m.as_text()), fmt::format(R"({{"event":"done","sha256":"{}","transfer":2}})", sha_hex(down)));
      break;
    }
    auto f = protocol::exchange::decode_frame(m.data);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->transfer, 2u);
    // Each frame must start where the last one ended, so a gap or a repeat fails here.
    EXPECT_EQ(f->offset, pulled.size());
    pulled.append(reinterpret_cast<const char*>(f->payload.data()), f->payload.size());
    ASSERT_LE(pulled.size(), acked + (4u << 20)) << "the sender ran past its window";
    // Acknowledges after each further MiB. Without this the sender would stop at 4194304 bytes,
    // short of the 5 MiB, and receive() would wait for a frame that never comes.
    if (pulled.size() - acked >= (1u << 20)) {
      acked = pulled.size();
      say(Message::text(protocol::exchange::ack_text(2, acked)));
    }
  }
  EXPECT_TRUE(pulled == down) << "the pulled file differs (" << pulled.size() << " bytes)";
}

}  // namespace
}  // namespace qs::host::exchange
