// A whole viewer session against `quillstone-host run` through an impaired
// UDP relay, for process tests and benchmarks: `session::start` with the
// session's own event handler and supervisor, every datagram of the session
// between the viewer's socket and the host's going through the relay (the
// viewer's candidates name the relay's upstream address, the host's its
// listening address), and the frames decoded as they come.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "host/capture/synthetic.h"
#include "platform/fake/pasteboard.h"
#include "tests/host/agent/host_process.h"
#include "tests/host/agent/relay_route.h"
#include "tests/host/encode/decode.h"
#include "tests/viewer/session/host_grant.h"
#include "tests/viewer/session/loopback_settings.h"
#include "tests/viewer/session/task_support.h"
#include "tools/impair/udp_relay.h"
#include "viewer/session/peer_events.h"
#include "viewer/session/start.h"
#include "viewer/session/supervisor.h"

namespace qs::process_test {


using viewer::Signaling;
using viewer::session::Handler;
using viewer::session::PcEvent;
using viewer::session::Settings;
using viewer::Status;
using viewer::session::Supervised;
using viewer::session::SupervisorInputs;
using viewer::session::testing::RecordingSink;
using viewer::session::testing::loopback_settings;

// The ICE user fragment of an SDP text ("" without one).
inline std::string ufrag_of(const std::string& sdp) {
  const auto at = sdp.find("a=ice-ufrag:");
  if (at == std::string::npos) return "";
  const auto begin = at + 12;
  return sdp.substr(begin, sdp.find_first_of("\r\n", begin) - begin);
}

// What the viewer sent over signalling: the ICE user fragment of each offer.
struct Sent {
  std::mutex mu;
  std::vector<std::string> offer_ufrags;
  std::size_t signalings = 0;  // opened, the first one included

  std::size_t distinct_ufrags() {
    std::lock_guard l(mu);
    std::set<std::string> s(offer_ufrags.begin(), offer_ufrags.end());
    return s.size();
  }
  std::size_t opened() {
    std::lock_guard l(mu);
    return signalings;
  }
};

// Signalling with the host's candidates (trickled and in answers) routed to
// `to`, and the viewer's offers recorded on the way out.
inline Signaling routed_signaling(asio::any_io_executor ex, Signaling s, transport::SocketAddr to, std::shared_ptr<Sent> sent) {
  auto [in_tx, in_rx] = unbounded_channel<SignalMessage>();
  auto [out_tx, out_rx] = unbounded_channel<SignalMessage>();
  asio::co_spawn(
      ex,
      [](Receiver<SignalMessage> incoming, UnboundedSender<SignalMessage> tx, transport::SocketAddr to) -> Task<void> {
        while (auto m = co_await incoming.recv()) {
          if (auto* a = std::get_if<protocol::signal::Answer>(&*m)) a->sdp = routed_sdp(a->sdp, to);
          if (auto* ice = std::get_if<protocol::signal::Ice>(&*m))
            ice->candidate.candidate = routed(ice->candidate.candidate, to);
          if (!tx.send(std::move(*m))) break;
        }
      }(std::move(s.incoming), std::move(in_tx), to),
      asio::detached);
  asio::co_spawn(
      ex,
      [](Receiver<SignalMessage> outgoing, UnboundedSender<SignalMessage> tx, std::shared_ptr<Sent> sent) -> Task<void> {
        while (auto m = co_await outgoing.recv()) {
          if (auto* o = std::get_if<protocol::signal::Offer>(&*m)) {
            std::lock_guard l(sent->mu);
            sent->offer_ufrags.push_back(ufrag_of(o->sdp));
          }
          if (!tx.send(std::move(*m))) break;
        }
      }(std::move(out_rx), std::move(s.outgoing), sent),
      asio::detached);
  {
    std::lock_guard l(sent->mu);
    ++sent->signalings;
  }
  return Signaling{std::move(s.session), std::move(out_tx), std::move(in_rx)};
}

// The session's own event handler, with each local candidate routed to the
// relay's upstream address before the supervisor sends it.
class RoutedEvents final : public peer::EventHandler {
 public:
  RoutedEvents(UnboundedSender<PcEvent> events, transport::SocketAddr to) : inner_(std::move(events)), to_(to) {}
  void on_ice_candidate(const peer::IceCandidateInit& c) override {
    peer::IceCandidateInit r = c;
    if (!r.candidate.empty()) r.candidate = routed(r.candidate, to_);
    inner_.on_ice_candidate(r);
  }
  void on_connection_state(peer::PeerConnectionState s) override { inner_.on_connection_state(s); }
  void on_data_channel(std::shared_ptr<datachannel::DataChannel> ch) override { inner_.on_data_channel(std::move(ch)); }
  void on_track(std::shared_ptr<peer::TrackRemote> t) override { inner_.on_track(std::move(t)); }

 private:
  Handler inner_;
  transport::SocketAddr to_;
};

// The frames the session handed to its sink, decoded in order from the
// first keyframe; a frame that does not decode waits for the next keyframe.
class Decoding {
 public:
  explicit Decoding(std::shared_ptr<RecordingSink> sink) : sink_(std::move(sink)) {}

  void pump() {
    std::vector<viewer::Frame> frames;
    {
      std::lock_guard l(sink_->mu);
      frames.assign(sink_->frames.begin() + static_cast<std::ptrdiff_t>(taken_), sink_->frames.end());
      taken_ = sink_->frames.size();
    }
    for (const auto& f : frames) {
      if (f.key) ++keyframes;
      Outcome outcome;
      if (!waiting_ || f.key) {
        std::vector<std::uint8_t> au;
        for (const auto& nal : f.nals) {
          au.insert(au.end(), {0, 0, 0, 1});
          au.insert(au.end(), nal.data(), nal.data() + nal.size());
        }
        if (const auto picture = decoder_.decode(au)) {
          ++decoded;
          waiting_ = false;
          outcome = {true, std::uint32_t(picture->width), std::uint32_t(picture->height),
                     host::capture::read_time_code(picture->bgra.data(), std::size_t(picture->width) * 4,
                                                   std::uint32_t(picture->width), std::uint32_t(picture->height))};
          if (!outcome.time_code) ++unstamped;
          if (on_picture) on_picture(*picture);
        } else {
          ++refused;
          waiting_ = true;
        }
      }
      // Like the window's decoder: a picture that could not be shown asks
      // the session for a keyframe.
      if (!outcome.shown && keyframe_wanted) keyframe_wanted->store(true);
      if (on_frame) on_frame(f, outcome);
    }
  }
  // Pumps until `n` more frames decoded, within `bound`.
  bool more(std::size_t n, std::chrono::milliseconds bound = 20s) {
    const std::size_t target = decoded + n;
    return eventually(
        [&] {
          pump();
          return decoded >= target;
        },
        bound);
  }

  std::size_t decoded = 0, refused = 0, keyframes = 0;
  std::size_t unstamped = 0;  // decoded pictures whose time stamp did not read

  // What became of a frame: shown (decoded, with the picture's size and its
  // time code when that read) or not (it did not decode, or waited for a
  // keyframe). Told of every frame as it is pumped.
  struct Outcome {
    bool shown = false;
    std::uint32_t width = 0, height = 0;
    std::optional<std::uint32_t> time_code;
  };
  std::function<void(const viewer::Frame&, const Outcome&)> on_frame;
  // Told of every picture that decoded, before `on_frame`.
  std::function<void(const test::Picture&)> on_picture;
  // The session's keyframe request (the controller's), once it started.
  viewer::SharedFlag keyframe_wanted;

 private:
  std::shared_ptr<RecordingSink> sink_;
  test::Decoder decoder_{false, false};
  std::size_t taken_ = 0;
  bool waiting_ = true;
};

// What the relay saw of the RTP packets on the way to the viewer (SRTP
// leaves the RTP header readable): which (SSRC, sequence number) it lost,
// and which of those the host sent again and came through, i.e. the
// retransmissions the viewer's NACKs asked for.
class DownTap {
 public:
  void observe(bool up, std::span<const std::uint8_t> b, bool admitted) {
    // RTP version 2, not RTCP (payload types 192-223 when muxed).
    if (up || b.size() < 12 || (b[0] & 0xC0) != 0x80 || (b[1] >= 192 && b[1] <= 223)) return;
    const std::uint64_t key = std::uint64_t{big_endian::get32(b, 8)} << 16 | big_endian::get16(b, 2);
    std::lock_guard l(mu_);
    if (!admitted) {
      lost_.insert(key);
    } else if (lost_.contains(key)) {
      ++came_again_;
    }
  }
  std::size_t lost() {
    std::lock_guard l(mu_);
    return lost_.size();
  }
  std::size_t came_again() {
    std::lock_guard l(mu_);
    return came_again_;
  }

 private:
  std::mutex mu_;
  std::set<std::uint64_t> lost_;
  std::size_t came_again_ = 0;
};

// Every datagram to the viewer as the relay took it in: per SSRC, when each
// RTP timestamp was first seen; and the bytes let through, in time order.
class MediaTap {
 public:
  void observe(bool up, std::span<const std::uint8_t> b, bool admitted) {
    if (up) return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard l(mu_);
    if (admitted) passed_.emplace_back(now, b.size());
    // RTP version 2, not RTCP (payload types 192-223 when muxed).
    if (b.size() < 12 || (b[0] & 0xC0) != 0x80 || (b[1] >= 192 && b[1] <= 223)) return;
    first_seen_[big_endian::get32(b, 8)].try_emplace(big_endian::get32(b, 4), now);
  }
  // The timestamps of the SSRC that carries most of `shown`, with when each
  // was first seen.
  std::map<std::uint32_t, Instant> video(const std::set<std::uint32_t>& shown) {
    std::lock_guard l(mu_);
    const std::map<std::uint32_t, Instant>* best = nullptr;
    std::size_t best_hits = 0;
    for (const auto& [ssrc, seen] : first_seen_) {
      std::size_t hits = 0;
      for (const auto& [ts, at] : seen) hits += shown.count(ts);
      if (!best || hits > best_hits) best = &seen, best_hits = hits;
    }
    return best ? *best : std::map<std::uint32_t, Instant>{};
  }
  // The timestamps of `video`, in the order the relay first saw them.
  static std::vector<std::uint32_t> in_order(const std::map<std::uint32_t, Instant>& video) {
    std::vector<std::pair<Instant, std::uint32_t>> seen;
    for (const auto& [ts, at] : video) seen.emplace_back(at, ts);
    std::sort(seen.begin(), seen.end());
    std::vector<std::uint32_t> out;
    for (const auto& s : seen) out.push_back(s.second);
    return out;
  }
  std::uint64_t bytes_between(Instant from, Instant to) {
    std::lock_guard l(mu_);
    std::uint64_t n = 0;
    for (const auto& [at, size] : passed_)
      if (at >= from && at < to) n += size;
    return n;
  }

 private:
  std::mutex mu_;
  std::map<std::uint32_t, std::map<std::uint32_t, Instant>> first_seen_;
  std::vector<std::pair<Instant, std::size_t>> passed_;
};


// The packets FlexFEC rebuilt in a session so far, by its statistics.
inline std::uint64_t fec_recovered(RecordingSink& sink) {
  std::uint64_t n = 0;
  for (const auto& s : sink.stats()) n = std::max(n, s.fec_recovered);
  return n;
}

class SessionThroughRelay : public AgentProcessTest {
 protected:
  // The relay, the host with its session socket behind it, and a started
  // session whose first frames decoded.
  void start_session() {
    const std::uint16_t port = free_udp_port();
    ASSERT_NE(port, 0);
    impair::RelayOptions o;
    o.target = transport::SocketAddr(transport::IpAddr::v4_loopback(), port);
    o.seed = relay_seed_;
    auto relay = impair::UdpRelay::start(o);
    ASSERT_TRUE(relay) << relay.error().to_string();
    relay_ = std::move(*relay);
    relay_->set_down(start_down_);
    relay_->set_observer([tap = tap_, media = media_](bool up, std::span<const std::uint8_t> b, bool admitted) {
      tap->observe(up, b, admitted);
      media->observe(up, b, admitted);
    });
    const auto listen = relay_->listen_address(), upstream = relay_->upstream_address();
    auto& host = start({{"QUILLSTONE_SESSION_BIND", o.target.to_string()}});
    ASSERT_TRUE(wait_joined()) << host.output();

    ViewerSession v = viewer("viewer-relay");
    viewer::Grant grant = admitted_grant(v, *realtime_);


    auto [pc_tx, pc_rx] = unbounded_channel<PcEvent>();
    auto pc_events = std::make_shared<std::optional<Receiver<PcEvent>>>(std::move(pc_rx));
    Settings settings = loopback_settings(rt_.context());
    settings.events = std::make_shared<RoutedEvents>(std::move(pc_tx), upstream);
    const std::string session_id = grant.session;
    auto ex = rt_.executor();
    auto sent = sent_;
    settings.supervise = [ex, listen, sent, pc_events, session_id](Supervised s) {
      // The first offer went out before the supervisor took over.
      if (auto* o = std::get_if<protocol::signal::Offer>(&s.offer)) {
        std::lock_guard l(sent->mu);
        sent->offer_ufrags.push_back(ufrag_of(o->sdp));
      }
      SupervisorInputs in;
      in.session_id = session_id;
      in.hello = std::move(s.hello);
      in.offer = std::move(s.offer);
      in.first_sent = s.first_send;
      in.signaling = routed_signaling(ex, std::move(s.signaling), listen, sent);
      in.open_signaling = [ex, listen, sent](viewer::Session session) -> Task<Result<Signaling>> {
        auto opening = viewer::signal::open(std::move(session), viewer::signal::Options{});
        auto opened = co_await std::move(opening);
        if (!opened) co_return fail(std::move(opened).error());
        co_return routed_signaling(ex, std::move(*opened), listen, sent);
      };
      in.peer = std::make_shared<viewer::session::ConnectionPeer>(s.pc);
      in.pc_events = std::move(**pc_events);
      in.sink = s.sink;
      in.adaptation = std::move(s.adaptation);
      in.rtt_tenths = s.rtt_tenths;
      in.host_frame_age_tenths = s.host_frame_age_tenths;
      in.keyframe_wanted = s.keyframe_wanted;
      in.close_signal = std::move(s.close_signal);
      in.input_failures = std::move(s.input_failures);
      in.transfers = std::make_shared<viewer::session::ExchangeTransfers>(s.exchange);
      in.tunnels = std::move(s.tunnels);
      in.relay_labels = s.relay_labels;
      asio::co_spawn(ex, viewer::session::supervise(std::move(in)), asio::detached);
    };

    auto started = rt_.block_on(viewer::session::start(grant, options_, sink_, settings));
    ASSERT_TRUE(started) << started.error().to_string() << host.output();
    controller_.emplace(std::move(*started));
    decoding_.keyframe_wanted = controller_->keyframe_wanted;
    ASSERT_TRUE(wait_status<Status::Connected>(0)) << statuses() << host.output();
    ASSERT_TRUE(decoding_.more(20)) << statuses() << host.output();
    EXPECT_GT(relay_->counters().down_sent, 0u);
    EXPECT_GT(relay_->counters().up_sent, 0u);
  }

  void TearDown() override {
    if (controller_) {
      (void)controller_->close.send(std::monostate{});
      wait_status<Status::Ended>(0, 10s);
    }
    controller_.reset();
    relay_.reset();
    AgentProcessTest::TearDown();
  }

  std::size_t status_count() {
    std::lock_guard l(sink_->mu);
    return sink_->statuses.size();
  }
  // The index of the first `T` at or after `from`, waiting up to `bound`.
  template <class T>
  std::optional<std::size_t> wait_status(std::size_t from, std::chrono::milliseconds bound = 30s) {
    std::optional<std::size_t> at;
    eventually(
        [&] {
          decoding_.pump();
          std::lock_guard l(sink_->mu);
          for (std::size_t i = from; i < sink_->statuses.size(); ++i)
            if (std::holds_alternative<T>(sink_->statuses[i])) {
              at = i;
              return true;
            }
          return false;
        },
        bound);
    return at;
  }
  std::vector<std::string> ended_reasons() {
    std::lock_guard l(sink_->mu);
    std::vector<std::string> out;
    for (const auto& s : sink_->statuses)
      if (auto* e = std::get_if<Status::Ended>(&s)) out.push_back(e->reason);
    return out;
  }
  std::uint64_t fec_recovered() { return process_test::fec_recovered(*sink_); }
  std::string statuses() {
    std::lock_guard l(sink_->mu);
    std::string out = "\nstatuses:";
    for (const auto& s : sink_->statuses)
      if (!std::holds_alternative<Status::Stats>(s) && !std::holds_alternative<Status::Transfer>(s))
      {
        out += " " + std::string(viewer::status_name(s));
        if (auto* e = std::get_if<Status::Ended>(&s)) out += "(" + e->reason + ")";
      }
    return out + "\n";
  }

  // Loss 1 both ways from now on: the index of the `Reconnecting` the
  // session reports for it.
  std::optional<std::size_t> black_out() {
    const std::size_t before = status_count();
    impair::Impairment black;
    black.loss = 1;
    relay_->set_up(black);
    relay_->set_down(black);
    return wait_status<Status::Reconnecting>(before, 15s);
  }

  // A blackout that lasts `dark` after the session noticed it.
  std::optional<std::size_t> blackout_after_notice(std::chrono::milliseconds dark) {
    auto noticed = black_out();
    const auto until = std::chrono::steady_clock::now() + dark;
    while (std::chrono::steady_clock::now() < until) {
      decoding_.pump();
      std::this_thread::sleep_for(20ms);
    }
    relay_->set_up({});
    relay_->set_down({});
    return noticed;
  }

  // What the viewer asks of the host, and the seed of the relay's models.
  viewer::Options options_ = small_loopback_options();
  std::uint64_t relay_seed_ = 11;
  // The way to the viewer from the relay's start (clean unless a test says).
  impair::Impairment start_down_{};

  Runtime rt_{2};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<Sent> sent_ = std::make_shared<Sent>();
  std::shared_ptr<DownTap> tap_ = std::make_shared<DownTap>();
  std::shared_ptr<MediaTap> media_ = std::make_shared<MediaTap>();  // from the relay's start
  Decoding decoding_{sink_};
  std::unique_ptr<impair::UdpRelay> relay_;
  std::optional<viewer::Controller> controller_;
};

}  // namespace qs::process_test
