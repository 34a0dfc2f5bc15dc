// The host's video send path end to end: `quillstone-host run` with the
// synthetic display streams to our own viewer peer connection, which puts
// the RTP frames back together, decodes them with libavcodec and reads the
// picture's time code; on a clean loopback path, through a lossy relay
// (NACK resends and FlexFEC repairs bring the lost packets back), and with
// a picture loss indication that brings a keyframe. The same for video as
// Reed-Solomon protected shards on the viewer's `video-v1` data channel,
// and for the way back to RTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <regex>
#include <sstream>
#include <thread>

#include "host/capture/synthetic.h"
#include "protocol/control.h"
#include "tests/host/agent/host_process.h"
#include "tests/host/agent/relay_route.h"
#include "tests/host/encode/decode.h"
#include "tests/host/stream/video_receiver.h"
#include "tools/impair/udp_relay.h"
#include "transport/fec/flexfec_decoder.h"
#include "transport/fec/video_shard.h"
#include "transport/rtp/interceptor.h"
#include "transport/rtp/rtcp.h"

namespace qs::host::agent {
namespace {

using namespace process_test;
using protocol::ControlMessage;

// The payload types our viewer offers (the host answers with the same).
constexpr std::uint8_t kVideoType = 102;
constexpr std::uint8_t kRepairType = 53;
constexpr std::uint32_t kViewerSsrc = 1;

// What the viewer's interceptor chain sees of the video, handed from the
// connection's strand to the test's thread; and the picture loss
// indications to send: the test's own, and the viewer's when it gave a
// frame up (as a real viewer's decoder asks for a fresh start).
struct VideoTap {
  std::mutex mu;
  std::vector<rtp::Packet> media;
  std::vector<rtp::Packet> repairs;
  std::uint64_t bytes = 0;  // of both
  bool test_pli_wanted = false;
  bool recovery_pli_wanted = false;
  // The timestamp of the video packet each of the test's PLIs went out with.
  std::vector<std::uint32_t> test_pli_sent_at;
};

class TapStage final : public rtp::Interceptor {
 public:
  explicit TapStage(std::shared_ptr<VideoTap> tap) : tap_(std::move(tap)) {}
  std::string_view name() const override { return "viewer-video-tap"; }

  error::Result<void> handle_read(rtp::Message m) override {
    if (const rtp::Packet* p = m.rtp()) {
      std::optional<std::uint32_t> pli_for;
      {
        std::lock_guard lock(tap_->mu);
        if (p->header.payload_type == kVideoType || p->header.payload_type == kRepairType) tap_->bytes += p->size();
        if (p->header.payload_type == kVideoType) {
          tap_->media.push_back(*p);
          if (tap_->test_pli_wanted) tap_->test_pli_sent_at.push_back(p->header.timestamp);
          if (tap_->test_pli_wanted || tap_->recovery_pli_wanted) pli_for = p->header.ssrc;
          tap_->test_pli_wanted = tap_->recovery_pli_wanted = false;
        } else if (p->header.payload_type == kRepairType) {
          tap_->repairs.push_back(*p);
        }
      }
      if (pli_for) {
        rtp::Message pli;
        pli.now = m.now;
        pli.body = rtp::rtcp::Compound{rtp::rtcp::Packet(rtp::rtcp::PictureLossIndication{kViewerSsrc, *pli_for})};
        queue_write(std::move(pli));
      }
    }
    return Interceptor::handle_read(std::move(m));
  }

 private:
  std::shared_ptr<VideoTap> tap_;
};

rtp::Registry tapped_chain(const std::shared_ptr<VideoTap>& tap) {
  rtp::Registry r = peer::testing::standard_chain();
  r.add([tap] { return std::unique_ptr<rtp::Interceptor>(std::make_unique<TapStage>(tap)); });
  return r;
}

// True when the Annex-B access unit holds an IDR slice.
bool has_idr(const std::vector<std::uint8_t>& au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

// A picture the viewer showed.
struct DecodedPicture {
  std::uint64_t frame = 0;  // position in arrival order
  bool idr = false;
  std::uint32_t width = 0, height = 0;
  std::optional<std::uint32_t> time_code;
};

// Whole frames, in order, to pictures with their time codes read, as a
// viewer's decoder shows them: before the first keyframe and after a lost
// picture nothing decodes right until a keyframe, which the viewer asks
// for when a picture is lost (and again after every 30 frames without one).
class Pictures {
 public:
  enum class Outcome { shown, skipped, undecodable };

  Outcome take(std::uint64_t frame, const std::vector<std::uint8_t>& au) {
    DecodedPicture d;
    d.frame = frame;
    d.idr = has_idr(au);
    if (awaiting_keyframe_ && !d.idr) return Outcome::skipped;
    awaiting_keyframe_ = false;
    auto picture = decoder_.decode(au);
    if (!picture) return Outcome::undecodable;
    d.width = static_cast<std::uint32_t>(picture->width);
    d.height = static_cast<std::uint32_t>(picture->height);
    d.time_code = capture::read_time_code(picture->bgra.data(), std::size_t(d.width) * 4, d.width, d.height);
    decoded.push_back(d);
    return Outcome::shown;
  }

  // A picture that could not be shown: true when the viewer asks for a
  // keyframe now.
  bool lost() {
    const bool ask = !awaiting_keyframe_ || ++waited_ >= 30;
    if (ask) waited_ = 0;
    awaiting_keyframe_ = true;
    return ask;
  }

  // Nothing shows until a keyframe the host sends unasked (after a change
  // of transport).
  void await_keyframe() {
    awaiting_keyframe_ = true;
    waited_ = 0;
  }

  std::vector<DecodedPicture> decoded;

 private:
  test::Decoder decoder_{false, false};
  bool awaiting_keyframe_ = true;
  std::size_t waited_ = 29;  // the first lost picture asks at once
};

// Pumps `video` until `done` holds or the bound passes.
template <class Video, class F>
bool pump_until(Video& video, F done, std::chrono::milliseconds bound = kEventuallyBound) {
  return eventually(
      [&] {
        video.pump();
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
        return false;
      },
      bound);
}

// The viewer's side of the video, on the test's thread (decoding is slow
// under the sanitizers and stays off the connection's threads): lost
// packets rebuilt from FlexFEC repairs, frames put together in the order
// they began to arrive, decoded, and their time codes read.
class ViewerVideo {
  Pictures pictures_;  // first: `decoded` refers into it

 public:
  using Decoded = DecodedPicture;

  explicit ViewerVideo(std::shared_ptr<VideoTap> tap) : tap_(std::move(tap)) {}

  // Takes what arrived, then decodes every frame that can be.
  void pump() {
    std::vector<rtp::Packet> media, repairs;
    {
      std::lock_guard lock(tap_->mu);
      media.swap(tap_->media);
      repairs.swap(tap_->repairs);
    }
    for (auto& p : media) {
      if (!fec_) fec_.emplace();
      if (auto bytes = p.serialize()) {
        for (auto& rebuilt : fec_->push_media(*bytes)) take_rebuilt(rebuilt);
      }
      take(std::move(p), false);
    }
    for (const auto& r : repairs) {
      ++repair_packets;
      if (!fec_) continue;
      auto rebuilt = fec_->push_repair(r.payload, Instant{});
      if (!rebuilt) continue;
      for (auto& bytes : *rebuilt) take_rebuilt(bytes);
    }
    decode_ready();
  }

  // Pumps until `done` holds or the bound passes.
  template <class F>
  bool until(F done, std::chrono::milliseconds bound = kEventuallyBound) {
    return pump_until(*this, done, bound);
  }

  // The stream goes on from a keyframe the host sends unasked.
  void await_keyframe() { pictures_.await_keyframe(); }

  // Where the frame that began with RTP timestamp `ts` stands in arrival
  // order (none for a timestamp not seen).
  std::optional<std::uint64_t> frame_of(std::uint32_t ts) const {
    auto it = frames_.find(ts);
    if (it == frames_.end()) return std::nullopt;
    return it->second.number;
  }

  std::string summary() const {
    std::ostringstream s;
    s << decoded.size() << " frames decoded, " << given_up << " given up, " << skipped << " skipped, "
      << undecodable << " undecodable, " << recovery_plis << " recovery PLIs, " << stray << " stray packets, " << resent << " packets resent, "
      << rebuilt << " rebuilt from " << repair_packets << " repair packets (" << rebuilt_confirmed
      << " confirmed by a resend, " << rebuilt_wrong << " contradicted), " << duplicates << " duplicates";
    return s.str();
  }

  const std::vector<Decoded>& decoded = pictures_.decoded;
  std::uint64_t resent = 0;      // lost packets that came again later
  std::uint64_t rebuilt = 0;     // lost packets FlexFEC rebuilt here
  std::uint64_t duplicates = 0;  // packets that were here already
  std::uint64_t repair_packets = 0;
  // Rebuilt packets that later came from the host too, alike or not.
  std::uint64_t rebuilt_confirmed = 0;
  std::uint64_t rebuilt_wrong = 0;
  std::uint64_t given_up = 0;    // frames still incomplete long after later ones began
  std::uint64_t skipped = 0;     // frames waiting for a keyframe
  // Places in arrival order of the frames given up, skipped or undecodable.
  std::vector<std::uint64_t> trouble_frames;
  std::uint64_t recovery_plis = 0;
  std::uint64_t undecodable = 0;  // whole frames the decoder refused
  std::uint64_t stray = 0;        // packets of frames already done with

 private:
  struct FrameInfo {
    std::uint64_t number = 0;
    std::int64_t first = 0;  // lowest sequence number seen
    std::optional<std::int64_t> last;  // the marker packet's
    bool done = false;
  };
  // Frames after an incomplete one before it is given up.
  static constexpr std::size_t kPatience = 60;

  std::int64_t extend(std::uint16_t seq) {
    if (!highest_) return seq;
    return *highest_ + std::int16_t(std::uint16_t(seq - std::uint16_t(*highest_)));
  }

  void take_rebuilt(const std::vector<std::uint8_t>& bytes) {
    auto p = rtp::Packet::parse(bytes);
    if (p) take(std::move(*p), true);
  }

  void take(rtp::Packet p, bool from_repair) {
    const std::int64_t seq = extend(p.header.sequence_number);
    if (!seen_.insert(seq).second) {
      ++duplicates;
      // A packet rebuilt here that the host also resent: both the same.
      auto it = rebuilt_packets_.find(seq);
      if (!from_repair && it != rebuilt_packets_.end()) {
        const bool same = it->second.payload == p.payload && it->second.header.timestamp == p.header.timestamp &&
                          it->second.header.marker == p.header.marker;
        ++(same ? rebuilt_confirmed : rebuilt_wrong);
        rebuilt_packets_.erase(it);
      }
      return;
    }
    // The path keeps the order, so a number below the highest is a packet
    // that was lost and came back.
    if (from_repair) {
      ++rebuilt;
      rebuilt_packets_.emplace(seq, p);
    } else if (highest_ && seq < *highest_) {
      ++resent;
    }
    if (!highest_ || seq > *highest_) highest_ = seq;
    auto [it, fresh] = frames_.try_emplace(p.header.timestamp);
    FrameInfo& f = it->second;
    if (fresh) {
      f.number = next_frame_++;
      f.first = seq;
      order_.push_back(p.header.timestamp);
    } else if (f.done) {
      ++stray;  // a packet of a frame already decoded or given up
    }
    f.first = std::min(f.first, seq);
    if (p.header.marker) f.last = seq;
    assembler_.push(std::move(p));
  }

  void decode_ready() {
    while (!order_.empty()) {
      const std::uint32_t ts = order_.front();
      FrameInfo& f = frames_[ts];
      // A frame is whole from the packet after the previous frame's last
      // one (its first packets may be the ones lost).
      const bool starts_right = !previous_last_ || f.first == *previous_last_ + 1;
      auto au = starts_right ? assembler_.take(ts) : std::nullopt;
      if (!au) {
        if (order_.size() <= kPatience) return;
        ++given_up;
        lost_picture(f.number);
        previous_last_.reset();
        f.done = true;
        order_.pop_front();
        continue;
      }
      previous_last_ = f.last;
      f.done = true;
      order_.pop_front();
      switch (pictures_.take(f.number, *au)) {
        case Pictures::Outcome::shown: break;
        case Pictures::Outcome::skipped: ++skipped, lost_picture(f.number); break;
        case Pictures::Outcome::undecodable: ++undecodable, lost_picture(f.number); break;
      }
    }
  }

  // A picture that could not be shown: the viewer asks for a keyframe by PLI.
  void lost_picture(std::uint64_t frame) {
    trouble_frames.push_back(frame);
    if (pictures_.lost()) {
      ++recovery_plis;
      std::lock_guard lock(tap_->mu);
      tap_->recovery_pli_wanted = true;
    }
  }

  std::shared_ptr<VideoTap> tap_;
  std::optional<fec::flexfec::Decoder> fec_;
  stream::test::RtpFrameAssembler assembler_{false};
  std::set<std::int64_t> seen_;
  std::map<std::int64_t, rtp::Packet> rebuilt_packets_;
  std::optional<std::int64_t> highest_;
  std::map<std::uint32_t, FrameInfo> frames_;
  std::deque<std::uint32_t> order_;
  std::optional<std::int64_t> previous_last_;
  std::uint64_t next_frame_ = 0;
};

// What the viewer's `video-v1` channel brought, handed from the runtime to
// the test's thread.
struct ShardTap {
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> messages;
  std::uint64_t text_messages = 0;
  bool open = false;
  bool closed = false;
};

// Reads the channel's events into the tap until it closes.
Task<void> read_shards(std::shared_ptr<datachannel::DataChannel> ch, std::shared_ptr<ShardTap> tap) {
  while (auto e = co_await ch->next_event()) {
    std::lock_guard lock(tap->mu);
    if (std::holds_alternative<datachannel::channel_event::Open>(*e)) tap->open = true;
    if (std::holds_alternative<datachannel::channel_event::Closed>(*e)) break;
    if (auto* m = std::get_if<datachannel::Message>(&*e)) {
      if (m->binary)
        tap->messages.push_back(std::move(m->data));
      else
        ++tap->text_messages;
    }
  }
  std::lock_guard lock(tap->mu);
  tap->closed = true;
}

// The parity shards a block of `k` data shards carries at `percent`.
std::size_t parity_for(std::size_t k, std::size_t percent) { return std::max<std::size_t>(1, (k * percent + 99) / 100); }

// The viewer's side of the `video-v1` shards, on the test's thread: each
// message's header checked, frames put back together by the shard
// assembler (lost data shards rebuilt from parity), decoded in frame order
// and their time codes read. A frame missing from the sequence is a lost
// picture: the viewer asks for a keyframe on the control channel.
class ShardVideo {
  Pictures pictures_;  // first: `decoded` refers into it

 public:
  // A block as its first shard described it.
  struct BlockSeen {
    std::uint32_t sequence = 0;
    std::size_t data = 0, parity = 0;
  };

  ShardVideo(std::shared_ptr<ShardTap> tap, std::function<void()> ask_keyframe)
      : tap_(std::move(tap)), ask_keyframe_(std::move(ask_keyframe)) {
    pictures_.await_keyframe();
  }

  void pump() {
    std::vector<std::vector<std::uint8_t>> messages;
    {
      std::lock_guard lock(tap_->mu);
      messages.swap(tap_->messages);
    }
    for (const auto& m : messages) {
      ++shards;
      if (m.size() != fec::kShardMessageSize) ++wrong_size;
      auto header = fec::ShardHeader::parse(m);
      if (!header) {
        ++invalid;
        continue;
      }
      if (block_keys_.insert((std::uint64_t(header->frame_sequence) << 8) | header->block_index).second)
        blocks.push_back({header->frame_sequence, header->data_shards, header->parity_shards});
      auto frame = assembler_.push(m);
      if (!frame) {
        ++invalid;
        continue;
      }
      if (*frame) take(std::move(**frame));
    }
  }

  template <class F>
  bool until(F done, std::chrono::milliseconds bound = kEventuallyBound) {
    return pump_until(*this, done, bound);
  }

  // The stream goes on from a keyframe the host sends unasked.
  void await_keyframe() { pictures_.await_keyframe(); }

  bool closed() {
    std::lock_guard lock(tap_->mu);
    return tap_->closed;
  }

  std::string summary() const {
    std::ostringstream s;
    s << decoded.size() << " frames decoded of " << frames << " assembled from " << shards << " shards, "
      << repaired_frames << " frames rebuilt from parity (" << repaired_shards << " data shards), " << lost_frames
      << " frames lost, " << late << " late, " << skipped << " skipped, " << undecodable << " undecodable, "
      << keyframe_requests << " keyframe requests, " << invalid << " invalid shards";
    return s.str();
  }

  const std::vector<DecodedPicture>& decoded = pictures_.decoded;
  std::vector<BlockSeen> blocks;
  std::uint64_t shards = 0, wrong_size = 0, invalid = 0;
  std::uint64_t frames = 0;           // put together
  std::uint64_t repaired_frames = 0;  // that needed parity
  std::uint64_t repaired_shards = 0;
  std::uint64_t lost_frames = 0;      // missing from the sequence
  std::uint64_t late = 0;             // whole after a later frame
  std::uint64_t skipped = 0, undecodable = 0, keyframe_requests = 0;
  std::uint64_t keyframe_flag_wrong = 0;  // header and picture disagree
  std::uint64_t capture_time_backwards = 0;

 private:
  void take(fec::AssembledFrame f) {
    ++frames;
    if (f.repaired_shards > 0) {
      ++repaired_frames;
      repaired_shards += f.repaired_shards;
    }
    if (last_ && std::int32_t(f.sequence - *last_) <= 0) {
      ++late;  // already counted as lost
      return;
    }
    if (last_ && f.sequence != *last_ + 1) {
      lost_frames += f.sequence - *last_ - 1;
      lost_picture();
    }
    if (last_capture_ && f.capture_time_us < *last_capture_) ++capture_time_backwards;
    last_ = f.sequence;
    last_capture_ = f.capture_time_us;
    if (f.keyframe != has_idr(f.bytes)) ++keyframe_flag_wrong;
    switch (pictures_.take(f.sequence, f.bytes)) {
      case Pictures::Outcome::shown: break;
      case Pictures::Outcome::skipped: ++skipped, lost_picture(); break;
      case Pictures::Outcome::undecodable: ++undecodable, lost_picture(); break;
    }
  }

  void lost_picture() {
    if (!pictures_.lost()) return;
    ++keyframe_requests;
    ask_keyframe_();
  }

  std::shared_ptr<ShardTap> tap_;
  std::function<void()> ask_keyframe_;
  fec::ShardAssembler assembler_;
  std::set<std::uint64_t> block_keys_;
  std::optional<std::uint32_t> last_;
  std::optional<std::uint32_t> last_capture_;
};

// Time codes of the decoded frames from `from` on: how many were read, and
// how many of the read ones lie after the one read before them (24-bit
// milliseconds, so the difference is taken modulo 2^24).
struct TimeCodes {
  std::size_t read = 0;
  std::size_t advancing = 0;
  std::uint32_t span_ms = 0;
};
TimeCodes time_codes(const std::vector<DecodedPicture>& decoded, std::size_t from = 0) {
  TimeCodes t;
  std::optional<std::uint32_t> previous, first;
  for (std::size_t i = from; i < decoded.size(); ++i) {
    if (!decoded[i].time_code) continue;
    const std::uint32_t tc = *decoded[i].time_code;
    ++t.read;
    if (previous) {
      const std::uint32_t step = (tc - *previous) & 0xFFFFFF;
      if (step != 0 && step < 0x800000) ++t.advancing;
    }
    if (!first) first = tc;
    previous = tc;
  }
  if (first && previous) t.span_ms = (*previous - *first) & 0xFFFFFF;
  return t;
}

class VideoEndToEnd : public AgentProcessTest {
 protected:
  // Starts the host, joins the channel and connects a viewer whose chain
  // carries the tap; `route` (when set) sends its traffic through a relay.
  void connect(const std::function<void(RealViewer&)>& route = {}) {
    ASSERT_TRUE(wait_joined()) << host_->output();
    channel_ = join_channel();
    ASSERT_TRUE(channel_);
    viewer_ = std::make_unique<RealViewer>(rt_, viewer("viewer-video"), tapped_chain(tap_));
    if (route) route(*viewer_);
    ASSERT_TRUE(viewer_->connect(*channel_, kEventuallyBound, small_hello(viewer_->v)))
        << viewer_->peer.states_text() << host_->output();
    ASSERT_TRUE(viewer_->channels_open()) << host_->output();
  }

  // The same through a relay (clean until the test impairs it): the host's
  // session socket on a port the relay points at; the viewer reaches the
  // host at the relay's listening address and tells the host it is at the
  // relay's upstream address, so every datagram of the session goes
  // through the relay.
  void connect_through_relay() {
    const std::uint16_t port = free_udp_port();
    ASSERT_NE(port, 0);
    impair::RelayOptions o;
    o.target = transport::SocketAddr(transport::IpAddr::v4_loopback(), port);
    o.seed = 7;
    auto relay = impair::UdpRelay::start(o);
    ASSERT_TRUE(relay) << relay.error().to_string();
    relay_ = std::move(*relay);
    const auto listen = relay_->listen_address(), upstream = relay_->upstream_address();
    start({{"QUILLSTONE_SESSION_BIND", o.target.to_string()}});
    ASSERT_NO_FATAL_FAILURE(connect([&](RealViewer& v) {
      v.peer.rewrite = [upstream](peer::IceCandidateInit c) {
        c.candidate = routed(c.candidate, upstream);
        return c;
      };
      v.host_route = [listen](const std::string& c) { return routed(c, listen); };
    }));
    for (const auto& c : viewer_->host_candidates)
      EXPECT_NE(c.find(" " + std::to_string(port) + " "), std::string::npos) << c;
    ASSERT_TRUE(video_.until([&] { return video_.decoded.size() >= 20; })) << video_.summary() << host_->output();
    EXPECT_GT(relay_->counters().down_sent, 0u);
  }

  // The video rate the viewer received over the next `window` (kbit/s).
  double received_kbps(std::chrono::milliseconds window = 2s) {
    const auto bytes = [&] {
      std::lock_guard lock(tap_->mu);
      return tap_->bytes;
    };
    const std::uint64_t b0 = bytes();
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < window) {
      video_.pump();
      std::this_thread::sleep_for(5ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(bytes() - b0) * 8 / 1000 / seconds;
  }

  std::uint64_t nacks_sent() {
    auto report = rt_.block_on(viewer_->peer.pc->get_stats());
    std::uint64_t n = 0;
    for (const auto* in : report.all<peer::InboundRtpStats>())
      if (in->kind == "video") n += in->nack_count;
    return n;
  }

  // Sends one control message as the viewer.
  bool send_control(const ControlMessage& m) {
    std::string text;
    m.serialize(text);
    return viewer_->send("control", text);
  }

  // Opens the viewer's `video-v1` channel with `reliability` and starts
  // reading it into the shard tap.
  void open_video_channel(datachannel::Reliability reliability) {
    auto ch = rt_.block_on(viewer_->peer.pc->create_data_channel({"video-v1", "", reliability, std::nullopt}));
    ASSERT_TRUE(ch) << ch.error().to_string();
    video_channel_ = *ch;
    asio::co_spawn(rt_.executor(), read_shards(video_channel_, shard_tap_), asio::detached);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(shard_tap_->mu);
      return shard_tap_->open;
    })) << host_->output();
  }

  // Asks for video over `transport` ("datachannel" or "rtp").
  void switch_video(const std::string& transport) {
    ASSERT_TRUE(send_control(ControlMessage::VideoTransport{transport}));
  }

  // Asks for video over `video-v1` until shards come: the host honours the
  // request only once its session holds the channel, which reaches it apart
  // from the control channel, so a viewer goes by what arrives.
  void switch_to_shards() {
    shards_.pump();
    const std::uint64_t before = shards_.shards;
    ASSERT_TRUE(eventually([&] {
      if (!send_control(ControlMessage::VideoTransport{"datachannel"})) return false;
      return shards_.until([&] { return shards_.shards > before; }, 3s);
    })) << host_->output();
  }

  // The host's `host-video` reports, read until one says the video goes as
  // shards at `parity` percent (with a rate and a backlog figure).
  bool host_reports_shards(std::uint8_t parity) {
    const auto until = std::chrono::steady_clock::now() + kEventuallyBound;
    while (std::chrono::steady_clock::now() < until) {
      const std::string text = viewer_->next_of_type("control", "host-video", 5s);
      auto m = ControlMessage::from_json_bytes(text);
      auto* report = m ? std::get_if<ControlMessage::HostVideo>(&*m) : nullptr;
      if (report && report->transport == "datachannel" && report->fec_percent == parity && report->transport_kbps &&
          report->send_backlog_kb)
        return true;
    }
    return false;
  }

  // Pictures, decoded, whose time code moves forward (from `from` on).
  void expect_moving_pictures(const std::vector<DecodedPicture>& decoded, std::size_t from, const std::string& summary) {
    for (std::size_t i = from; i < decoded.size(); ++i) {
      EXPECT_EQ(decoded[i].width, 640u) << summary;
      EXPECT_EQ(decoded[i].height, 360u) << summary;
    }
    const TimeCodes t = time_codes(decoded, from);
    std::ostringstream codes;  // for a failure's message
    for (std::size_t i = from; i < decoded.size(); ++i)
      codes << ' ' << (decoded[i].idr ? "I" : "") << (decoded[i].time_code ? std::to_string(*decoded[i].time_code) : "?");
    EXPECT_GE(t.read, (decoded.size() - from) * 9 / 10) << summary << "; time codes" << codes.str();
    EXPECT_GE(t.advancing, t.read * 9 / 10) << summary << "; time codes" << codes.str();
    EXPECT_GT(t.span_ms, 0u) << summary;
  }

  Runtime rt_{2};
  std::shared_ptr<VideoTap> tap_ = std::make_shared<VideoTap>();
  std::unique_ptr<ViewerChannel> channel_;
  std::unique_ptr<RealViewer> viewer_;
  ViewerVideo video_{tap_};
  std::unique_ptr<impair::UdpRelay> relay_;
  std::shared_ptr<ShardTap> shard_tap_ = std::make_shared<ShardTap>();
  std::shared_ptr<datachannel::DataChannel> video_channel_;
  ShardVideo shards_{shard_tap_, [this] { (void)send_control(ControlMessage::VideoKeyframe{}); }};
};

TEST_F(VideoEndToEnd, OnACleanPathFramesDecodeAndTheirTimeCodeAdvances) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(video_.until([&] { return video_.decoded.size() >= 60; })) << video_.summary() << host_->output();

  // The stream is the viewer's small size, and shows the moving time code.
  for (const auto& d : video_.decoded) {
    EXPECT_EQ(d.height, 360u);
    EXPECT_EQ(d.width, 640u);
  }
  const TimeCodes t = time_codes(video_.decoded);
  EXPECT_GE(t.read, video_.decoded.size() - 1) << video_.summary();  // a first picture may still be settling
  EXPECT_GE(t.advancing, t.read * 9 / 10) << video_.summary();
  EXPECT_GT(t.span_ms, 0u);
}

TEST_F(VideoEndToEnd, ThroughALossyPathLostPacketsAreRepairedAndFramesKeepDecoding) {
  ASSERT_NO_FATAL_FAILURE(connect_through_relay());
  auto& relay = relay_;

  // About 2 % of what the host sends is lost from now on.
  impair::Impairment lossy;
  lossy.loss = 0.02;
  relay->set_down(lossy);
  const std::size_t before = video_.decoded.size();
  ASSERT_TRUE(video_.until([&] {
    return video_.decoded.size() >= before + 60 && video_.resent + video_.rebuilt >= 5 &&
           relay->down_stats().lost >= 10;
  })) << video_.summary() << ", relay lost " << relay->down_stats().lost << "\n"
      << host_->output();

  // The viewer asked for what it missed; what came back made the frames
  // whole again, and they show the moving time code.
  EXPECT_GT(nacks_sent(), 0u) << video_.summary();
  EXPECT_EQ(video_.rebuilt_wrong, 0u) << video_.summary();
  expect_moving_pictures(video_.decoded, before, video_.summary());
  std::cout << "[ lossy path ] " << video_.summary() << ", relay lost " << relay->down_stats().lost << " of "
            << relay->down_stats().admitted << "\n";
}

TEST_F(VideoEndToEnd, APictureLossIndicationBringsAKeyframe) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(video_.until([&] { return video_.decoded.size() >= 10; })) << video_.summary() << host_->output();

  // Three times: after a stretch without keyframes, a PLI; the next
  // keyframe follows within a few frames of the one it went out with. A
  // round in which a frame was given up (datagrams a loaded machine drops
  // at the socket) proves nothing either way and is done again.
  constexpr std::size_t kQuiet = 30, kSoon = 20, kRounds = 3, kAttempts = 8;
  std::size_t proven = 0;
  for (std::size_t attempt = 0; attempt < kAttempts && proven < kRounds; ++attempt) {
    const std::size_t seen = video_.decoded.size();
    ASSERT_TRUE(video_.until([&] {
      std::size_t quiet = 0;
      for (std::size_t i = video_.decoded.size(); i > seen && !video_.decoded[i - 1].idr; --i) ++quiet;
      return quiet >= kQuiet;
    })) << "attempt " << attempt << ": keyframes keep coming without a request; " << video_.summary();
    std::size_t sent_before = 0;
    {
      std::lock_guard lock(tap_->mu);
      sent_before = tap_->test_pli_sent_at.size();
      tap_->test_pli_wanted = true;
    }
    std::optional<std::uint64_t> sent_with;
    ASSERT_TRUE(video_.until([&] {
      std::optional<std::uint32_t> ts;
      {
        std::lock_guard lock(tap_->mu);
        if (tap_->test_pli_sent_at.size() > sent_before) ts = tap_->test_pli_sent_at[sent_before];
      }
      if (ts) sent_with = video_.frame_of(*ts);
      return sent_with.has_value();
    })) << "attempt " << attempt;
    std::optional<std::uint64_t> keyframe;
    ASSERT_TRUE(video_.until([&] {
      for (const auto& d : video_.decoded)
        if (d.idr && d.frame > *sent_with) {
          keyframe = d.frame;
          break;
        }
      return keyframe.has_value();
    })) << "attempt " << attempt << ": no keyframe after the PLI; " << video_.summary() << host_->output();
    const bool gap = std::any_of(video_.trouble_frames.begin(), video_.trouble_frames.end(),
                                 [&](std::uint64_t f) { return f > *sent_with && f < *keyframe; });
    if (gap) continue;
    EXPECT_LE(*keyframe - *sent_with, kSoon) << "attempt " << attempt << "; " << video_.summary();
    ++proven;
  }
  EXPECT_EQ(proven, kRounds) << video_.summary();
}

// A rate cap on the path below what the host sends: the host's path rate
// backs off to the cap or below (it logs each back-off) while pictures keep
// decoding, and once the cap is lifted the stream grows back above it. The
// wire rate itself may stay above the cap while capped: it is the path rate
// plus the FlexFEC share (which the cap's losses raise), resends and the
// keyframes the viewer asks for.
TEST_F(VideoEndToEnd, UnderARateCapThePathRateBacksOffAndRecoversWhenItIsLifted) {
  ASSERT_NO_FATAL_FAILURE(connect_through_relay());
  constexpr std::uint32_t kCap = 2500;
  // The stream grows to its size over the first seconds; a machine too busy
  // to encode that much (the sanitizers on two loaded cores) cannot show a
  // cap below it, and says so rather than failing.
  double open = 0;
  if (!eventually([&] {
        open = received_kbps();
        return open > 1.4 * kCap;
      }))
    GTEST_SKIP() << "the stream stays too thin to test a cap (" << open << " kbit/s); " << video_.summary();

  const std::size_t before = host_->output().size();
  impair::Impairment capped;
  capped.rate_kbps = kCap;
  relay_->set_down(capped);
  static const std::regex back_off(R"(the path to the viewer queues \([0-9]+ ms\): at most ([0-9]+) kbit/s)");
  std::optional<unsigned long> path_rate;
  ASSERT_TRUE(eventually([&] {
    video_.pump();
    const std::string out = host_->output(20ms).substr(before);
    for (auto it = std::sregex_iterator(out.begin(), out.end(), back_off); it != std::sregex_iterator(); ++it)
      if (const unsigned long kbps = std::stoul((*it)[1].str()); kbps <= kCap) path_rate = kbps;
    return path_rate.has_value();
  })) << "no back-off to the cap; " << video_.summary() << "\n" << host_->output();
  const std::size_t frames = video_.decoded.size();
  ASSERT_TRUE(video_.until([&] { return video_.decoded.size() >= frames + 30; }))
      << "pictures stopped under the cap; " << video_.summary() << "\n" << host_->output();

  relay_->set_down({});
  ASSERT_TRUE(eventually([&] { return received_kbps() > 1.2 * kCap; })) << video_.summary() << host_->output();
  std::cout << "[ rate cap ] " << open << " kbit/s before the cap, path rate backed off to " << *path_rate
            << " kbit/s, " << relay_->down_stats().queue_dropped << " dropped at the cap; " << video_.summary() << "\n";
}

// The viewer opens `video-v1` (reliable and ordered here) and switches the
// video to it: the host cuts each frame into shards with the default
// parity, the viewer puts the frames back together, and they decode and
// show the moving time code; the switch brought a keyframe unasked.
TEST_F(VideoEndToEnd, OverTheVideoChannelShardedFramesDecodeAndTheirTimeCodeAdvances) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(video_.until([&] { return video_.decoded.size() >= 10; })) << video_.summary() << host_->output();
  ASSERT_NO_FATAL_FAILURE(open_video_channel({}));
  ASSERT_NO_FATAL_FAILURE(switch_to_shards());
  ASSERT_TRUE(shards_.until([&] { return shards_.decoded.size() >= 60; })) << shards_.summary() << host_->output();

  EXPECT_EQ(shards_.wrong_size, 0u) << shards_.summary();
  EXPECT_EQ(shards_.invalid, 0u) << shards_.summary();
  EXPECT_EQ(shards_.lost_frames, 0u) << shards_.summary();
  EXPECT_EQ(shards_.keyframe_requests, 0u) << shards_.summary();
  EXPECT_EQ(shards_.keyframe_flag_wrong, 0u) << shards_.summary();
  EXPECT_EQ(shards_.capture_time_backwards, 0u) << shards_.summary();
  for (const auto& b : shards_.blocks) EXPECT_EQ(b.parity, parity_for(b.data, 20)) << "frame " << b.sequence;
  expect_moving_pictures(shards_.decoded, 1, shards_.summary());  // a first picture may still be settling
  EXPECT_TRUE(host_reports_shards(20));
  std::cout << "[ shards ] " << shards_.summary() << "\n";
}

// Through a lossy path with an unreliable, unordered `video-v1` (no
// resends, as the shards carry their own repair): the viewer reports its
// shard loss, the host raises the parity to match, and frames that lost
// data shards are rebuilt from parity and keep decoding.
TEST_F(VideoEndToEnd, ThroughALossyPathParityRebuildsLostShardsAndFramesKeepDecoding) {
  ASSERT_NO_FATAL_FAILURE(connect_through_relay());
  ASSERT_NO_FATAL_FAILURE(open_video_channel({false, 0, std::nullopt}));
  ASSERT_NO_FATAL_FAILURE(switch_to_shards());
  ASSERT_TRUE(shards_.until([&] { return shards_.decoded.size() >= 10; })) << shards_.summary() << host_->output();

  // 5 % shard loss asks for 40 % parity: from the first block where 20 and
  // 40 % differ on, every block carries the larger share.
  ASSERT_TRUE(send_control(ControlMessage::VideoFeedback{0.05, 0}));
  std::optional<std::uint32_t> raised_from;
  ASSERT_TRUE(shards_.until([&] {
    for (const auto& b : shards_.blocks)
      if (parity_for(b.data, 40) != parity_for(b.data, 20) && b.parity == parity_for(b.data, 40)) {
        raised_from = b.sequence;
        return true;
      }
    return false;
  })) << shards_.summary() << host_->output();
  EXPECT_TRUE(host_reports_shards(40));

  // The host's DTLS records from now on: the shards and what SCTP sends
  // with them (SACKs, FORWARD TSNs over what the loss skipped).
  auto records = std::make_shared<std::atomic<std::uint64_t>>(0);
  relay_->set_observer([records](bool up, std::span<const std::uint8_t> b, bool) {
    if (!up && !b.empty() && b[0] >= 20 && b[0] <= 63) ++*records;
  });
  const std::uint64_t shards_before = shards_.shards;

  // About 3 % of what the host sends is lost from now on.
  impair::Impairment lossy;
  lossy.loss = 0.03;
  relay_->set_down(lossy);
  const std::size_t before = shards_.decoded.size();
  ASSERT_TRUE(shards_.until([&] {
    return shards_.decoded.size() >= before + 100 && shards_.repaired_frames >= 5 && relay_->down_stats().lost >= 20;
  })) << shards_.summary() << ", relay lost " << relay_->down_stats().lost << "\n"
      << host_->output();

  EXPECT_EQ(shards_.invalid, 0u) << shards_.summary();
  EXPECT_EQ(shards_.keyframe_flag_wrong, 0u) << shards_.summary();
  for (const auto& b : shards_.blocks) {
    if (std::int32_t(b.sequence - *raised_from) >= 0) {
      EXPECT_EQ(b.parity, parity_for(b.data, 40)) << "frame " << b.sequence;
    }
  }
  expect_moving_pictures(shards_.decoded, before, shards_.summary());
  // What SCTP adds stays a fraction of the shards: a FORWARD TSN answered
  // with a SACK answered with a FORWARD TSN again once multiplied the
  // host's packets many times over and starved the stream.
  relay_->set_observer({});
  const std::uint64_t shards_in_loss = shards_.shards - shards_before;
  EXPECT_LT(records->load(), 3 * shards_in_loss) << shards_.summary();
  std::cout << "[ lossy shards ] " << shards_.summary() << ", relay lost " << relay_->down_stats().lost << " of "
            << relay_->down_stats().admitted << "; " << records->load() << " DTLS records for " << shards_in_loss
            << " shards\n";
}

// Back to RTP twice: by the control message (the channel stays open), and,
// after a second shard episode, by closing `video-v1`. Each time RTP video
// goes on from a keyframe the host sends unasked, and decodes.
TEST_F(VideoEndToEnd, LeavingTheVideoChannelVideoGoesOnOverRtpFromAKeyframe) {
  start();
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(video_.until([&] { return video_.decoded.size() >= 10; })) << video_.summary() << host_->output();
  ASSERT_NO_FATAL_FAILURE(open_video_channel({}));

  const std::function<void()> ways_back[] = {[&] { switch_video("rtp"); }, [&] { video_channel_->close(); }};
  for (const auto& back : ways_back) {
    const std::string round = &back == &ways_back[0] ? "by message: " : "by closing: ";
    shards_.await_keyframe();
    ASSERT_NO_FATAL_FAILURE(switch_to_shards());
    const std::size_t shard_before = shards_.decoded.size();
    const std::uint64_t asked = shards_.keyframe_requests;
    ASSERT_TRUE(shards_.until([&] { return shards_.decoded.size() >= shard_before + 20; }))
        << round << shards_.summary() << host_->output();
    EXPECT_EQ(shards_.keyframe_requests, asked) << round << shards_.summary();
    expect_moving_pictures(shards_.decoded, shard_before, round + shards_.summary());

    video_.pump();
    const std::size_t before = video_.decoded.size();
    const std::uint64_t plis = video_.recovery_plis;
    video_.await_keyframe();
    back();
    ASSERT_TRUE(video_.until([&] { return video_.decoded.size() >= before + 30; }))
        << round << video_.summary() << host_->output();
    // Pictures show from a keyframe that came unasked (the viewer waits 30
    // frames before it asks), and no frame is lost on the way.
    EXPECT_EQ(video_.recovery_plis, plis) << round << video_.summary();
    EXPECT_EQ(video_.given_up, 0u) << round << video_.summary();
    expect_moving_pictures(video_.decoded, before, round + video_.summary());
  }
  EXPECT_TRUE(eventually([&] { return shards_.closed(); }));
  std::cout << "[ back to rtp ] " << video_.summary() << "; shards: " << shards_.summary() << "\n";
}

}  // namespace
}  // namespace qs::host::agent
