// Our data channels against aiortc's SCTP and DCEP (a second WebRTC stack, in
// a child process) over loopback UDP, DTLS left out. aiortc picks its SCTP
// role from its ICE role: as the controlling offerer it starts the
// association itself and never answers an INIT while its own is
// outstanding, while we, the DTLS client, start ours too. Its four channels
// must open, and a message go each way on each.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/run_program.h"
#include "tests/support/udp_socket.h"
#include "tests/transport/datachannel/viewer_channels.h"
#include "transport/datachannel/channels.h"

namespace qs::datachannel {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

TEST(AiortcInterop, OffererStartingTheAssociationOpensTheFourChannels) {
  ASSERT_EQ(qs::run_program(kPython, {"-c", "import aiortc"}).status, 0)
      << "python3-aiortc is not installed (scripts/packages.txt)";
  qs::test::UdpSocket socket;
  ASSERT_TRUE(socket.ok());
  std::vector<std::string> args{QS_AIORTC_PEER_SCRIPT, std::to_string(socket.local().port())};
  for (const auto& [label, reliability] : testing::kViewerChannels) args.push_back(label);

  std::atomic<bool> finished = false;
  qs::ProgramResult peer;
  std::thread child([&] {
    peer = qs::run_program(kPython, args);
    finished = true;
  });

  // We are the DTLS client, as the host is against a viewer that offers.
  Channels ours(ChannelsConfig{DtlsRole::Client}, std::chrono::steady_clock::now());
  std::optional<transport::SocketAddr> theirs;
  std::map<uint16_t, std::string> opened;  // by the peer, with their labels
  std::map<std::string, std::string> received;
  int connected = 0;
  qs::test::eventually([&] {
    if (finished) return true;
    const Instant now = std::chrono::steady_clock::now();
    if (auto d = socket.receive(std::chrono::milliseconds(5))) {
      theirs = d->first;
      ours.handle_datagram(now, d->second);
    }
    if (auto t = ours.poll_timeout(); t && *t <= now) ours.handle_timeout(now);
    while (auto e = ours.poll_event()) {
      if (std::holds_alternative<event::Connected>(*e)) ++connected;
      if (const auto* in = std::get_if<event::IncomingChannel>(&*e)) opened[in->id] = ours.info(in->id)->label;
      if (const auto* m = std::get_if<event::MessageReceived>(&*e)) {
        const std::string label = ours.info(m->id)->label;
        received[label] = std::string(m->message.as_text());
        EXPECT_TRUE(ours.send(m->id, Message::text("ack " + label)));
      }
    }
    while (auto d = ours.poll_transmit(now)) {
      if (theirs) socket.send(*theirs, *d);
    }
    return false;
  });
  child.join();

  EXPECT_EQ(peer.status, 0) << peer.out << peer.err;
  EXPECT_EQ(connected, 1);
  ASSERT_EQ(opened.size(), testing::kViewerChannels.size()) << peer.out << peer.err;
  for (const auto& [id, label] : opened) {
    EXPECT_EQ(id % 2, 1) << label << ": the DTLS server's channels have odd ids";
    EXPECT_EQ(received[label], "hello on " + label);
  }
  for (const auto& [label, reliability] : testing::kViewerChannels) {
    EXPECT_NE(peer.out.find("open " + label + "\n"), std::string::npos) << peer.out;
    EXPECT_NE(peer.out.find("reply " + label + "\n"), std::string::npos) << peer.out;
  }
}

}  // namespace
}  // namespace qs::datachannel
