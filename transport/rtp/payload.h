// Payload formats: cutting encoded media into RTP payloads (payloaders),
// putting payloads back together (depayloaders), and the packetizer that
// wraps payloads into numbered, time-stamped RTP packets.
//
//   H.264 (RFC 6184, packetization mode 1): a NAL unit that fits goes alone;
//     SPS and PPS that follow each other go together in one STAP-A; a NAL
//     unit that does not fit goes in FU-A fragments.
//       STAP-A: [F|NRI|24] ([size:16][NAL unit])+
//       FU-A:   [F|NRI|28] [S|E|R|type] fragment
//   H.265 (RFC 7798, no DONL): likewise with VPS, SPS and PPS in one
//     aggregation packet and fragmentation units for large NAL units.
//       AP: [payload header, type 48] ([size:16][NAL unit])+
//       FU: [payload header, type 49] [S|E|type:6] fragment
//   Opus (RFC 7587): one Opus packet per RTP payload.
//
// Access-unit delimiters and filler data are not sent.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "transport/error.h"
#include "transport/rtp/packet.h"

namespace qs::rtp {

using Bytes = std::vector<uint8_t>;

// How encoded video hands over its NAL units.
enum class NalFormat {
  AnnexB,          // start codes 00 00 01 / 00 00 00 01
  LengthPrefixed,  // each NAL unit after its 4-byte big-endian length
};

// The NAL units of an Annex-B stream, without start codes and without the
// zero bytes that trail a unit; bytes before the first start code are
// dropped, and a stream with no start code is one unit.
std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> stream);
// The NAL units of a length-prefixed stream (prefix of 1 to 4 bytes); fails
// when a length runs past the end.
error::Result<std::vector<std::span<const uint8_t>>> split_length_prefixed(std::span<const uint8_t> stream,
                                                                           size_t prefix_size = 4);
// NAL units joined with four-byte start codes.
Bytes join_annex_b(const std::vector<Bytes>& nals);

class Payloader {
 public:
  virtual ~Payloader() = default;
  // Payloads of at most `max_size` bytes for one encoded unit.
  virtual error::Result<std::vector<Bytes>> payload(size_t max_size, std::span<const uint8_t> data) = 0;
};

class H264Payloader final : public Payloader {
 public:
  explicit H264Payloader(NalFormat input = NalFormat::AnnexB) : input_(input) {}
  error::Result<std::vector<Bytes>> payload(size_t max_size, std::span<const uint8_t> data) override;
  // The same for NAL units already apart.
  error::Result<std::vector<Bytes>> payload_nals(size_t max_size, const std::vector<std::span<const uint8_t>>& nals);

 private:
  NalFormat input_;
};

class H265Payloader final : public Payloader {
 public:
  explicit H265Payloader(NalFormat input = NalFormat::AnnexB) : input_(input) {}
  error::Result<std::vector<Bytes>> payload(size_t max_size, std::span<const uint8_t> data) override;
  error::Result<std::vector<Bytes>> payload_nals(size_t max_size, const std::vector<std::span<const uint8_t>>& nals);

 private:
  NalFormat input_;
};

class OpusPayloader final : public Payloader {
 public:
  // One payload; none for an empty packet; fails when it exceeds `max_size`.
  error::Result<std::vector<Bytes>> payload(size_t max_size, std::span<const uint8_t> data) override;
};

// Depayloaders take the payloads of one stream in sequence order and hand
// out whole NAL units (fragments are joined across calls). A payload that
// breaks the format fails and leaves the depayloader ready for the next.
class H264Depayloader {
 public:
  error::Result<std::vector<Bytes>> push(std::span<const uint8_t> payload);
  // Forgets a fragmented NAL unit in progress (after a loss).
  void reset() { fragment_.clear(); }

 private:
  Bytes fragment_;
};

class H265Depayloader {
 public:
  error::Result<std::vector<Bytes>> push(std::span<const uint8_t> payload);
  void reset() { fragment_.clear(); }

 private:
  Bytes fragment_;
};

// Largest NAL unit the depayloaders rebuild from fragments.
inline constexpr size_t kMaxFragmentedNal = 8u << 20;

// A 16-bit RTP sequence-number source.
class Sequencer {
 public:
  explicit Sequencer(uint16_t first) : next_(first) {}
  // A source that starts at a random number.
  static Sequencer random();
  uint16_t next() { return next_++; }
  uint16_t peek() const { return next_; }

 private:
  uint16_t next_;
};

struct PacketizerConfig {
  size_t max_payload_size = 1200;
  uint8_t payload_type = 0;
  uint32_t ssrc = 0;
  uint32_t clock_rate = 90000;
  uint32_t first_timestamp = 0;
};

// Wraps payloads into RTP packets: version 2, the configured payload type
// and SSRC, consecutive sequence numbers, one timestamp per unit and the
// marker bit on the unit's last packet.
class Packetizer {
 public:
  Packetizer(PacketizerConfig config, std::unique_ptr<Payloader> payloader, Sequencer sequencer);

  // Packets for one unit; the timestamp then advances by `samples`. On
  // failure nothing changes.
  error::Result<std::vector<Packet>> packetize(std::span<const uint8_t> data, uint32_t samples);
  // Advances the timestamp without sending.
  void skip(uint32_t samples) { timestamp_ += samples; }

  uint32_t next_timestamp() const { return timestamp_; }
  uint16_t next_sequence() const { return sequencer_.peek(); }
  const PacketizerConfig& config() const { return config_; }

 private:
  PacketizerConfig config_;
  std::unique_ptr<Payloader> payloader_;
  Sequencer sequencer_;
  uint32_t timestamp_;
};

}  // namespace qs::rtp
