// The FlexFEC-03 sender: the innermost stage of the session's interceptor
// chain on the way out. It groups the video stream's consecutive packets,
// one group per frame and at most 48 packets, and after the packet that
// closes a group (the marker, or the 48th) it queues that packet's XOR
// repairs right behind it:
//
//   R = min(ceil(N × fec_share / 100), N) repairs for a group of N packets
//   (none at share 0); repair j protects offsets j, j + R, j + 2R, ...
//   so that a burst of up to R lost packets hits R different repairs.
//
// Repairs go out on the repair stream the video stream's binding names
// (FEC SSRC and payload type), numbered from a random start; they carry the
// closing packet's timestamp and transport context. The stage is on only
// while the video stream is bound with FEC; other streams, RTCP and
// everything while it is off pass through, behind the video packets and
// repairs queued in the same pass.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "transport/rtp/interceptor.h"

namespace qs::fec {

inline constexpr std::size_t kFecGroupLimit = 48;

class FlexFecSender final : public rtp::Interceptor {
 public:
  // `share`: the repair share in percent, read once per protected packet.
  // `random16`: the repair stream's first sequence number (random by default).
  FlexFecSender(std::uint32_t media_ssrc, std::shared_ptr<const std::atomic<std::uint8_t>> share,
                std::function<std::uint16_t()> random16 = {});

  std::string_view name() const override { return "flexfec sender"; }
  error::Result<void> handle_write(rtp::Message m) override;
  std::optional<rtp::Message> poll_write() override;
  void bind_local_stream(const rtp::StreamInfo& info) override;
  void unbind_local_stream(const rtp::StreamInfo& info) override;
  void close() override;

  struct Stats {
    bool enabled = false;
    std::size_t group_size = 0;
    std::uint16_t group_base = 0;
    std::uint16_t next_repair_sequence = 0;
    std::uint64_t groups_closed = 0;
    std::uint64_t groups_dropped = 0;
    std::uint64_t repairs = 0;
  };
  Stats stats() const;

 private:
  // Builds the repairs of the group closed by `closing` into `protected_`.
  void close_group(const rtp::Message& closing, std::uint8_t share);

  std::uint32_t media_ssrc_;
  std::shared_ptr<const std::atomic<std::uint8_t>> share_;
  std::function<std::uint16_t()> random16_;
  bool enabled_ = false;
  // The group: the first `group_size_` buffers, reused from group to group.
  std::array<std::vector<std::uint8_t>, kFecGroupLimit> group_;
  std::size_t group_size_ = 0;
  std::uint16_t group_base_ = 0;
  std::uint32_t repair_ssrc_ = 0;
  std::uint16_t repair_sequence_ = 0;
  std::uint8_t repair_payload_type_ = 0;
  std::deque<rtp::Message> protected_;
  std::deque<rtp::Message> pass_through_;
  std::uint64_t groups_closed_ = 0, groups_dropped_ = 0, repairs_ = 0;
};

}  // namespace qs::fec
