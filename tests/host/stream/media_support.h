// Shared by the media-task and encoder-thread tests: a picture source the
// test writes, an encoder that answers from a script, and a media track that
// records what is written to it.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "host/capture/frame.h"
#include "host/encode/encoder.h"
#include "host/stream/media.h"

namespace qs::host::stream::testing {

// What a fake source or encoder lets the test see after it is gone.
struct FakeProbe {
  std::atomic<int> alive{0};
  std::atomic<int> made{0};
};

class FakeSource final : public capture::ScreenSource {
 public:
  FakeSource(platform::PixelSize size, platform::PixelSize source, std::shared_ptr<FakeProbe> probe = nullptr)
      : writer_(std::make_shared<capture::FrameWriter>()), size_(size), source_(source), probe_(std::move(probe)) {
    if (probe_) ++probe_->alive, ++probe_->made;
  }
  ~FakeSource() override {
    if (probe_) --probe_->alive;
  }
  capture::FrameReader subscribe() override {
    capture::FrameReader reader = writer_->subscribe();
    if (publish_on_subscribe) publish(1, std::chrono::steady_clock::now());
    return reader;
  }
  platform::PixelSize size() const override { return size_; }
  platform::PixelSize source_size() const override { return source_; }
  bool is_stalled() const override { return stalled->load(); }
  bool ended_at_sign_in() const override { return sign_in; }

  // Publishes picture `seq` (blank bytes), captured at `at`.
  void publish(std::uint64_t seq, Instant at) {
    capture::CapturedFrame f;
    f.pixels = capture::PackedPixels(std::make_shared<std::vector<std::uint8_t>>(4, 0));
    f.captured_at = at;
    f.seq = seq;
    f.width = size_.width;
    f.height = size_.height;
    writer_->write(std::move(f));
  }
  std::shared_ptr<capture::FrameWriter> writer() { return writer_; }

  std::shared_ptr<std::atomic<bool>> stalled = std::make_shared<std::atomic<bool>>(false);
  bool sign_in = false;
  // The first picture is there as soon as the encoder thread looks.
  bool publish_on_subscribe = false;

 private:
  std::shared_ptr<capture::FrameWriter> writer_;
  platform::PixelSize size_;
  platform::PixelSize source_;
  std::shared_ptr<FakeProbe> probe_;
};

// One `encode` call as the encoder saw it.
struct EncodeCall {
  std::uint64_t seq = 0;
  bool force = false;
  Instant captured_at{};
};

// Answers every `encode` with a frame at once, unless the script says
// otherwise: queued errors are returned first, one a call.
class FakeEncoder final : public encode::VideoEncoder {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<EncodeCall> calls;
    std::vector<std::uint32_t> bitrates;
    std::deque<Error> encode_errors;
    std::deque<Error> poll_errors;
    bool fail_bitrate = false;
    // Frames are padded to this many bytes (nonzero filler, no start code).
    std::atomic<std::size_t> frame_bytes{0};
    // An H.265 encoder that fell back: H.264 frames from now on.
    std::atomic<bool> h264_only{false};
    // Frames carry the capture instant of the picture they were made from,
    // as the real encoders' do.
    std::atomic<bool> keeps_capture_instant{false};
    std::atomic<int> alive{0};
    std::size_t encodes() {
      std::lock_guard lock(mu);
      return calls.size();
    }
  };

  FakeEncoder(encode::EncoderSettings s, bool hevc, bool software, std::shared_ptr<Shared> shared)
      : settings_(s), hevc_(hevc), software_(software), shared_(std::move(shared)) {
    ++shared_->alive;
  }
  ~FakeEncoder() override { --shared_->alive; }

  std::string name() const override { return software_ ? "OpenH264" : "VideoToolbox"; }
  bool is_hevc() const override { return hevc_ && !shared_->h264_only.load(); }
  encode::EncoderSettings settings() const override { return settings_; }
  encode::Output encode(const capture::CapturedFrame& frame, bool force) override {
    std::lock_guard lock(shared_->mu);
    shared_->calls.push_back({frame.seq, force, frame.captured_at});
    if (!shared_->encode_errors.empty()) {
      Error e = shared_->encode_errors.front();
      shared_->encode_errors.pop_front();
      return unexpected(std::move(e));
    }
    encode::EncodedFrame out;
    // A tiny Annex-B access unit: an IDR slice for a keyframe, else a P slice.
    const std::uint8_t nal = is_hevc() ? (force ? 0x26 : 0x02) : (force ? 0x65 : 0x41);
    out.data = {0, 0, 0, 1, nal, 0x01, 0x88, 0x84, 0x21};
    for (std::size_t i = out.data.size(); i < shared_->frame_bytes.load(); ++i)
      out.data.push_back(static_cast<std::uint8_t>(1 + (i + frame.seq) % 251));
    out.keyframe = force;
    if (shared_->keeps_capture_instant.load()) out.captured_at = frame.captured_at;
    return std::optional<encode::EncodedFrame>(std::move(out));
  }
  encode::Output poll() override {
    std::lock_guard lock(shared_->mu);
    if (!shared_->poll_errors.empty()) {
      Error e = shared_->poll_errors.front();
      shared_->poll_errors.pop_front();
      return unexpected(std::move(e));
    }
    return std::optional<encode::EncodedFrame>();
  }
  bool is_idle() const override { return true; }
  Result<void> set_bitrate(std::uint32_t kbps) override {
    std::lock_guard lock(shared_->mu);
    shared_->bitrates.push_back(kbps);
    if (shared_->fail_bitrate) return fail("the encoder refused the bitrate");
    return {};
  }
  bool is_software() const override { return software_; }

 private:
  encode::EncoderSettings settings_;
  bool hevc_;
  bool software_;
  std::shared_ptr<Shared> shared_;
};

// A negotiated track whose writes the test reads.
class FakeTrack final : public MediaTrack {
 public:
  explicit FakeTrack(peer::SenderParameters p, std::vector<std::uint32_t> ssrcs)
      : params_(std::move(p)), ssrcs_(std::move(ssrcs)) {}
  peer::SenderParameters parameters() const override { return params_; }
  std::vector<std::uint32_t> ssrcs() const override { return ssrcs_; }
  Result<void> write_rtp(const rtp::Packet& packet) override {
    std::lock_guard lock(mu_);
    written_.push_back(packet);
    return {};
  }
  std::vector<rtp::Packet> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  peer::SenderParameters params_;
  std::vector<std::uint32_t> ssrcs_;
  mutable std::mutex mu_;
  std::vector<rtp::Packet> written_;
};

inline peer::CodecParameters codec(std::string mime, std::uint8_t pt) {
  peer::CodecParameters c;
  c.mime_type = std::move(mime);
  c.payload_type = pt;
  return c;
}

}  // namespace qs::host::stream::testing
