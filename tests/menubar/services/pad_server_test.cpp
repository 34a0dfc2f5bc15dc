// The app's side of the controller socket: frames in, virtual devices and
// acknowledgements out, on the in-memory device recorder.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/files.h"
#include "menubar/services/pad_bridge.h"
#include "platform/fake/virtual_hid.h"
#include "platform/linux/uhid.h"
#include "protocol/pad.h"
#include "tests/support/eventually.h"

namespace qs::menubar {
namespace {

using namespace protocol::pad;
using platform::fake::RecordingHid;
using Kind = RecordingHid::EventKind;
using namespace std::chrono_literals;

// Plays the host's end of the controller socket: the tests write frames, read acknowledgements and
// look in the recorder to see which devices exist and what reached them. Frames are handled in
// order but apart from the test's own thread, so an acknowledgement that was read proves that the
// frames before it are done. Where no answer is expected, the tests wait on the recorder instead.
// The later tests use a virtual clock for the pause after a plug-in, call PadServer directly,
// close the gates, and try the real uhid node where it can be opened.
class PadSocket : public testing::Test {
 protected:
  void SetUp() override {
    auto end = bridge_.open();
    ASSERT_TRUE(end);
    host_ = std::move(*end);
  }
  void TearDown() override {
    // Closing our end ends the stream, which must take every controller with it. Waiting here lets
    // that finish before the bridge and the recorder are destroyed; a test that has already closed
    // host_ loses nothing by the second reset.
    host_.reset();
    EXPECT_TRUE(hid_->wait_until([](const auto& live) { return live.empty(); }));
  }

  void send(std::span<const std::uint8_t> bytes) { ASSERT_TRUE(write_all(host_.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()})); }
  void send(const PadFrame& f) { send(encode_frame(f)); }
  // Builds a frame by hand, so that a test can send an unknown kind or a length that doesn't match
  // the payload. The four header bytes come first and unused bytes stay zero. The copy has no
  // bounds check: the payload must fit in kFrameSize - 4 bytes.
  void send_raw(std::uint8_t kind, std::uint8_t slot, std::uint8_t seq, std::uint8_t length,
                std::vector<std::uint8_t> payload = {}) {
    std::array<std::uint8_t, kFrameSize> raw{};
    raw[0] = kind;
    raw[1] = slot;
    raw[2] = seq;
    raw[3] = length;
    std::copy(payload.begin(), payload.end(), raw.begin() + 4);
    send(raw);
  }
  std::optional<PadAck> ack() {
    std::array<std::uint8_t, kAckSize> b{};
    std::size_t got = 0;
    // A stream socket may hand over an acknowledgement in parts, so reading goes on until kAckSize
    // bytes are in. A timeout, an error or the end of the stream gives nullopt.
    while (got < kAckSize) {
      pollfd p{host_.get(), POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
      const ssize_t n = ::read(host_.get(), b.data() + got, kAckSize - got);
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return decode_ack(b);
  }
  PadFrame plug(std::uint8_t slot, std::uint8_t seq, std::uint8_t style) {
    const std::uint8_t payload[1] = {style};
    return make_frame(PadFrameKind::PlugIn, slot, seq, payload);
  }

  // Declared before bridge_, whose initializer uses it. The test keeps its own share to inspect
  // devices and to switch failures on.
  std::shared_ptr<RecordingHid> hid_ = std::make_shared<RecordingHid>();
  PadBridge bridge_{hid_};
  UniqueFd host_;
};

TEST_F(PadSocket, PlugsInFeedsAndUnplugsWithAcknowledgements) {
  // A plug-in frame in three writes.
  const auto bytes = encode_frame(plug(0, 0, 0));
  // Three bytes cut the frame inside its four-byte header and the next cut falls in the payload,
  // so the server has to gather a whole frame before acting.
  send(std::span(bytes).first(3));
  send(std::span(bytes).subspan(3, 40));
  send(std::span(bytes).subspan(43));
  // The fields are the kind, the slot, the result (0 for success, 1 for failure) and the sequence
  // number of the frame being answered.
  EXPECT_EQ(ack(), (PadAck{1, 0, 0, 0}));
  auto live = hid_->live();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].properties.vendor_id, 0x045E);
  EXPECT_EQ(live[0].properties.product, "Xbox Wireless Controller");
  EXPECT_EQ(live[0].properties.transport, platform::HidTransport::BluetoothLowEnergy);
  EXPECT_EQ(live[0].properties.serial_number, "QUILLSTONE-1");
  EXPECT_EQ(live[0].properties.descriptor, PadServer::xbox());

  // Reports: the length, at most 64 bytes; a report for an empty slot is dropped.
  const auto report = xbox_report(PadState{button::kA});
  send(make_frame(PadFrameKind::Report, 0, 1, report));
  std::vector<std::uint8_t> long_payload(64, 0x01);
  // Claims 200 bytes, and the device must get 64.
  send_raw(2, 0, 2, 200, long_payload);
  send_raw(2, 3, 3, 17, long_payload);
  // Unplug-all of nothing and an unknown kind: no answers.
  send_raw(9, 0, 4, 0);
  // Unplugging an empty slot still counts as success. As this is the next answer to arrive, the
  // frames before it gave none, and their reports have been dealt with by the time the events are
  // read.
  send(make_frame(PadFrameKind::Unplug, 2, 255));
  EXPECT_EQ(ack(), (PadAck{3, 2, 0, 255}));
  std::vector<std::vector<std::uint8_t>> reports;
  for (const auto& e : hid_->events())
    if (e.kind == Kind::Report) reports.push_back(e.bytes);
  // Slot 0's two reports only; the one for slot 3 left no trace.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], std::vector<std::uint8_t>(report.begin(), report.end()));
  EXPECT_EQ(reports[1].size(), 64u);

  send(make_frame(PadFrameKind::Unplug, 0, 5));
  EXPECT_EQ(ack(), (PadAck{3, 0, 0, 5}));
  // Needs no wait: the device is gone before its unplug is acknowledged.
  EXPECT_TRUE(hid_->live().empty());
}

TEST_F(PadSocket, SlotFourAndRefusedDevicesAnswerFailure) {
  // Slots run from 0 to 3, so 4 is the first one refused. The answer still repeats the slot and
  // the sequence number that were sent.
  send(plug(4, 7, 1));
  EXPECT_EQ(ack(), (PadAck{1, 4, 1, 7}));
  // Slot 1 is valid, so this failure comes from the device layer alone.
  hid_->fail_creation(true);
  send(plug(1, 8, 1));
  EXPECT_EQ(ack(), (PadAck{1, 1, 1, 8}));
  EXPECT_TRUE(hid_->live().empty());
}

TEST_F(PadSocket, AReportTheDeviceRefusesLeavesTheControllerIn) {
  send(plug(0, 1, 0));
  EXPECT_EQ(ack(), (PadAck{1, 0, 0, 1}));
  const auto report = xbox_report(PadState{button::kY});
  hid_->fail_dispatch(true);
  send(make_frame(PadFrameKind::Report, 0, 2, report));
  // Answered in order: the refused report has been handled by now.
  send(make_frame(PadFrameKind::Unplug, 1, 3));
  EXPECT_EQ(ack(), (PadAck{3, 1, 0, 3}));
  EXPECT_EQ(hid_->live().size(), 1u);
  hid_->fail_dispatch(false);
  // The same report again, now accepted, shows that the slot still feeds its first device.
  send(make_frame(PadFrameKind::Report, 0, 4, report));
  send(make_frame(PadFrameKind::Unplug, 0, 5));
  EXPECT_EQ(ack(), (PadAck{3, 0, 0, 5}));
  std::vector<Kind> kinds;
  for (const auto& e : hid_->events()) kinds.push_back(e.kind);
  // One Created and one Report: the refused report was not recorded, and the controller was not
  // made anew.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Created, Kind::Activated, Kind::Report, Kind::Released}));
}

TEST_F(PadSocket, APlugInReplacesTheSlotsControllerAndMayChangeItsStyle) {
  send(plug(2, 1, 0));
  EXPECT_EQ(ack(), (PadAck{1, 2, 0, 1}));
  send(plug(2, 2, 1));
  EXPECT_EQ(ack(), (PadAck{1, 2, 0, 2}));
  auto live = hid_->live();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].properties.vendor_id, 0x054C);
  EXPECT_EQ(live[0].properties.product, "Wireless Controller");
  // Serial numbers and ids count from 1, so slot 2 is number 3 whichever style it has.
  EXPECT_EQ(live[0].properties.serial_number, "QUILLSTONE-3");
  EXPECT_EQ(live[0].properties.unique_id, "com.quillstone.controller.3");
  // The old device went before the new one came.
  std::vector<Kind> kinds;
  for (const auto& e : hid_->events()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Created, Kind::Activated, Kind::Released, Kind::Created, Kind::Activated}));
  // Any style byte but 1 is the Xbox style.
  send(plug(3, 3, 2));
  EXPECT_EQ(ack(), (PadAck{1, 3, 0, 3}));
  // Slot 2 still holds its 0x054C controller, so the newest device is the one to look at.
  EXPECT_EQ(hid_->live().back().properties.vendor_id, 0x045E);
  send(make_frame(PadFrameKind::UnplugAll, 0, 4));
  EXPECT_TRUE(hid_->wait_until([](const auto& l) { return l.empty(); }));
}

TEST_F(PadSocket, EndOfFileMidFrameEndsTheStreamAndEveryControllerGoes) {
  send(plug(0, 1, 0));
  EXPECT_EQ(ack(), (PadAck{1, 0, 0, 1}));
  send(plug(1, 2, 1));
  EXPECT_EQ(ack(), (PadAck{1, 1, 0, 2}));
  const auto half = encode_frame(plug(3, 3, 0));
  // Thirty bytes already hold the slot and the style, but the frame isn't whole. Only our writing
  // side is shut next, so the socket can still be read to see the app close its end.
  send(std::span(half).first(30));
  ::shutdown(host_.get(), SHUT_WR);
  EXPECT_TRUE(hid_->wait_until([](const auto& l) { return l.empty(); }));
  // The app's end is closed: our read sees the end.
  EXPECT_FALSE(ack());
}

// The agent goes away while its plug-in waits for the answer: the answer's
// write fails quietly (no SIGPIPE ends this process) and the controller goes.
TEST_F(PadSocket, AnAnswerToAPeerThatLeftFailsWithoutSigpipe) {
  send(plug(0, 1, 0));
  // Once the device is live the plug-in has been taken up, so closing now leaves its answer
  // without a reader.
  ASSERT_TRUE(hid_->wait_until([](const auto& live) { return live.size() == 1; }));
  host_.reset();
  EXPECT_TRUE(hid_->wait_until([](const auto& live) { return live.empty(); }));
}

// The pause after a plug-in on a virtual clock: the answer comes only once
// 300 ms have passed, and frames sent meanwhile wait their turn.
TEST(PadSocketPause, APlugInIsAnsweredAfter300msAndLaterFramesWait) {
  // Declared before the bridge that uses it, so it outlives the bridge.
  VirtualClock clock;
  auto hid = std::make_shared<RecordingHid>();
  PadBridge bridge(hid, clock);
  auto end = bridge.open();
  ASSERT_TRUE(end);
  UniqueFd host = std::move(*end);
  const auto send = [&](const PadFrame& f) {
    const auto bytes = encode_frame(f);
    ASSERT_TRUE(write_all(host.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
  };
  const auto answered = [&] {
    pollfd p{host.get(), POLLIN, 0};
    // A zero timeout only looks: it tells whether something can be read at this moment, without
    // giving the answer time to arrive.
    return ::poll(&p, 1, 0) == 1;
  };
  const auto read_ack = [&] {
    std::array<std::uint8_t, kAckSize> b{};
    std::size_t got = 0;
    while (got < kAckSize) {
      const ssize_t n = ::read(host.get(), b.data() + got, kAckSize - got);
      // An empty PadAck matches none of the expected answers, so an early end of the stream fails
      // the comparison.
      if (n <= 0) return PadAck{};
      got += static_cast<std::size_t>(n);
    }
    return decode_ack(b);
  };
  const auto reports = [&] {
    std::size_t n = 0;
    for (const auto& e : hid->events()) n += e.kind == Kind::Report;
    return n;
  };
  // The clock may be advanced only after the server has set its timer. Time moved on before that
  // would not count towards the pause, and the answer would never come.
  const auto pausing = [&] { return qs::test::eventually([&] { return clock.pending_timers() == 1; }); };

  // The first round plugs style 0 into an empty slot; the second replaces it with style 1, which
  // must pause just the same.
  for (const auto& [style, seq] : {std::pair<std::uint8_t, std::uint8_t>{0, 9}, {1, 10}}) {
    const std::uint8_t payload[1] = {style};
    send(make_frame(PadFrameKind::PlugIn, 1, seq, payload));
    ASSERT_TRUE(pausing());
    // The device is there (a replaced one went first); the answer is not.
    ASSERT_EQ(hid->live().size(), 1u);
    EXPECT_EQ(hid->live()[0].properties.vendor_id, style == 1 ? 0x054C : 0x045E);
    send(make_frame(PadFrameKind::Report, 1, static_cast<std::uint8_t>(seq + 100), xbox_report(PadState{button::kB})));
    clock.advance(299ms);
    EXPECT_FALSE(answered());
    // The report sent during the pause is still waiting: none so far in the first round, and in
    // the second only the one left from the first.
    EXPECT_EQ(reports(), seq == 9 ? 0u : 1u);
    clock.advance(1ms);
    EXPECT_EQ(read_ack(), (PadAck{1, 1, 0, seq}));
    // The waiting report is handled after the answer has gone out, so its arrival has to be waited
    // for.
    EXPECT_TRUE(qs::test::eventually([&] { return reports() == (seq == 9 ? 1u : 2u); }));
  }
  std::vector<Kind> kinds;
  for (const auto& e : hid->events()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Created, Kind::Activated, Kind::Report, Kind::Released, Kind::Created,
                                      Kind::Activated, Kind::Report}));
  host.reset();
  EXPECT_TRUE(hid->wait_until([](const auto& live) { return live.empty(); }));
}

TEST(PadServerRequests, GetReportAnswersTheIdAndSlot) {
  PadServer server(2);
  using T = platform::HidReportType;
  auto r = server.get_report(T::Feature, 0x12, 15);
  // For id 0x12 the answer is the id, then the slot counted from 1 (slot 2 gives 3), then zeros up
  // to the length asked for.
  ASSERT_EQ(r.size(), 15u);
  EXPECT_EQ(r[0], 0x12);
  EXPECT_EQ(r[1], 3);
  EXPECT_TRUE(std::all_of(r.begin() + 2, r.end(), [](auto b) { return b == 0; }));
  // Lengths of 1 and 0 still give both bytes, and the report type makes no difference.
  EXPECT_EQ(server.get_report(T::Input, 0x12, 1), (std::vector<std::uint8_t>{0x12, 3}));
  EXPECT_EQ(server.get_report(T::Output, 0x12, 0), (std::vector<std::uint8_t>{0x12, 3}));
  // Another id is echoed and followed by zeros, without the slot; with no id at all, every byte is
  // zero.
  EXPECT_EQ(server.get_report(T::Feature, 0x05, 3), (std::vector<std::uint8_t>{0x05, 0, 0}));
  EXPECT_EQ(server.get_report(T::Feature, std::nullopt, 4), (std::vector<std::uint8_t>(4, 0)));
}

TEST(PadServerDescriptors, AreTheFixedBytes) {
  const auto& x = PadServer::xbox();
  // The size is asserted first because fixed positions up to 282 are read below.
  ASSERT_EQ(x.size(), 283u);
  EXPECT_EQ((std::vector<std::uint8_t>(x.begin(), x.begin() + 8)),
            (std::vector<std::uint8_t>{0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x85, 0x01}));
  EXPECT_EQ(x[281], 0xC0);
  EXPECT_EQ(x[282], 0xC0);
  const auto& d = PadServer::dual_shock();
  ASSERT_EQ(d.size(), 451u);
  EXPECT_EQ((std::vector<std::uint8_t>(d.end() - 5, d.end())), (std::vector<std::uint8_t>{0x95, 0x3F, 0xB1, 0x02, 0xC0}));
  // The hex text may use either case, and spaces and line breaks between bytes are skipped.
  EXPECT_EQ(PadServer::bytes("0a FF\n\n 10 "), (std::vector<std::uint8_t>{0x0A, 0xFF, 0x10}));
  // The numbering is the same for both styles: slots 0 to 3 become 1 to 4.
  for (std::uint8_t slot = 0; slot < 4; ++slot) {
    const auto n = std::to_string(slot + 1);
    EXPECT_EQ(PadServer::properties(slot, true).serial_number, "QUILLSTONE-" + n);
    EXPECT_EQ(PadServer::properties(slot, false).unique_id, "com.quillstone.controller." + n);
  }
  const auto ps = PadServer::properties(0, true);
  EXPECT_EQ(ps.product_id, 0x09CC);
  EXPECT_EQ(ps.version, 0x0100u);
  EXPECT_EQ(ps.manufacturer, "Sony Interactive Entertainment");
  const auto xb = PadServer::properties(0, false);
  EXPECT_EQ(xb.product_id, 0x0B13);
  EXPECT_EQ(xb.version, 0x0509u);
}

TEST(PadBridgeGates, NoSocketWithoutSupportOrEntitlement) {
  auto hid = std::make_shared<RecordingHid>();
  PadBridge bridge(hid);
  // The first gate stands for system support and the second for the entitlement. Both are changed
  // on one bridge, so open() has to look at them anew on each call, and unavailable() has to name
  // the one that is shut.
  hid->set_gates(false, true);
  EXPECT_FALSE(bridge.open());
  EXPECT_EQ(bridge.unavailable(), "unavailable:os");
  hid->set_gates(true, false);
  EXPECT_FALSE(bridge.open());
  EXPECT_EQ(bridge.unavailable(), "unavailable:build");
  EXPECT_EQ(PadBridge::kEnvironmentKey, "QUILLSTONE_PADS");
}

TEST(UhidBackend, PresentsAControllerWhereTheNodeIsThere) {
  platform::linux_impl::UhidDevices uhid;
  // A missing node and one this user can't open are skipped separately, so the output tells which
  // it was.
  if (!uhid.supported()) GTEST_SKIP() << "skipped: /dev/uhid is not present on this machine";
  if (!uhid.entitled()) GTEST_SKIP() << "skipped: /dev/uhid cannot be opened by this user";
  for (bool play_station : {false, true}) {
    auto device = uhid.create(PadServer::properties(1, play_station));
    ASSERT_TRUE(device) << device.error().to_string();
    // The PadServer is handed over to answer the requests that come in for the device, and is made
    // for the same slot as the properties.
    ASSERT_TRUE((*device)->activate(std::make_shared<PadServer>(1)));
    const auto report = xbox_report(PadState{button::kA});
    // Both styles get the same Xbox report: the check is that the node takes the bytes, not what
    // they mean.
    EXPECT_TRUE((*device)->dispatch(report));
  }
}

}  // namespace
}  // namespace qs::menubar
