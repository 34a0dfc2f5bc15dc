/*
 * Wraps a libopus encoder that is owned by one object at a time and fed through a buffer of
 * pending samples. encode() appends to that buffer, cuts whole packets from its front and keeps
 * the remainder, so packet borders do not depend on how the caller splits the sound. Call reset()
 * where the sound is interrupted, or the remainder is joined to what follows.
 */
#include "host/audio/opus_encoder.h"

#include <opus/opus.h>

#include <fmt/format.h>

#include <utility>

namespace qs::host::audio {
namespace {

Error opus_error(const char* call, int code) {
  return Error(fmt::format("{} failed: {} ({})", call, opus_strerror(code), code));
}

}  // namespace

Result<OpusEncoder> OpusEncoder::create() {
  int err = OPUS_OK;
  ::OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
  if (!enc || err < 0) {
    if (enc) opus_encoder_destroy(enc);
    return fail(opus_error("opus_encoder_create", err < 0 ? err : OPUS_ALLOC_FAIL));
  }
  // Owns `enc` from here on, so the error returns below destroy it.
  OpusEncoder out(enc);
  if (int r = opus_encoder_ctl(enc, OPUS_SET_BITRATE(128000)); r < 0) {
    return fail(opus_error("opus_encoder_ctl(OPUS_SET_BITRATE)", r));
  }
  if (int r = opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(5)); r < 0) {
    return fail(opus_error("opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC)", r));
  }
  return out;
}

OpusEncoder::OpusEncoder(OpusEncoder&& o) noexcept
    : pending_(std::move(o.pending_)), output_(o.output_), enc_(std::exchange(o.enc_, nullptr)) {}

OpusEncoder& OpusEncoder::operator=(OpusEncoder&& o) noexcept {
  if (this != &o) {
    if (enc_) opus_encoder_destroy(enc_);
    // `output_` is left alone: it is scratch space that encode() fills anew for each packet.
    pending_ = std::move(o.pending_);
    enc_ = std::exchange(o.enc_, nullptr);
  }
  return *this;
}

OpusEncoder::~OpusEncoder() {
  if (enc_) opus_encoder_destroy(enc_);
}

Result<void> OpusEncoder::encode(std::span<const std::int16_t> samples, std::vector<OpusPacket>& out) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  constexpr std::size_t kPacketSamples = kPacketFrames * 2;
  std::size_t at = 0;
  Result<void> result;
  // `at` counts samples, not frames: 2000 pending samples give two packets of 960 and leave 80.
  while (pending_.size() - at >= kPacketSamples) {
    const opus_int32 n = opus_encode(enc_, pending_.data() + at, static_cast<int>(kPacketFrames), output_.data(),
                                     static_cast<opus_int32>(output_.size()));
    if (n < 0) {
      result = fail(opus_error("opus_encode", n));
      break;
    }
    out.push_back(OpusPacket{std::vector<std::uint8_t>(output_.begin(), output_.begin() + n), kPacketDuration});
    at += kPacketSamples;
  }
  // Runs after an error too, removing just the samples of packets already encoded.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return result;
}

Result<void> OpusEncoder::reset() {
  pending_.clear();
  if (int r = opus_encoder_ctl(enc_, OPUS_RESET_STATE); r < 0) return fail(opus_error("opus_encoder_ctl(OPUS_RESET_STATE)", r));
  return {};
}

}  // namespace qs::host::audio
