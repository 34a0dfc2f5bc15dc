// The receiving end of the video path for tests: RTP packets of the video
// stream back into Annex-B access units (H.264 or H.265), in any order. A
// frame (one timestamp) is complete once its marker packet has come and no
// sequence number before it is missing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "transport/rtp/packet.h"
#include "transport/rtp/payload.h"

namespace qs::host::stream::test {

class RtpFrameAssembler {
 public:
  explicit RtpFrameAssembler(bool hevc) : hevc_(hevc) {}

  void push(rtp::Packet p) {
    auto& f = frames_[p.header.timestamp];
    if (p.header.marker) f.marker = p.header.sequence_number;
    f.packets.push_back(std::move(p));
  }

  // The access unit of the frame with this timestamp, when complete; fails
  // the frame (none) when its payloads do not depayload.
  std::optional<std::vector<std::uint8_t>> take(std::uint32_t timestamp) {
    auto it = frames_.find(timestamp);
    if (it == frames_.end() || !it->second.marker) return std::nullopt;
    Frame& f = it->second;
    // Sequence order by distance back from the marker packet.
    auto back = [&](const rtp::Packet& p) { return std::uint16_t(*f.marker - p.header.sequence_number); };
    std::sort(f.packets.begin(), f.packets.end(), [&](const auto& a, const auto& b) { return back(a) > back(b); });
    f.packets.erase(std::unique(f.packets.begin(), f.packets.end(),
                                [](const auto& a, const auto& b) { return a.header.sequence_number == b.header.sequence_number; }),
                    f.packets.end());
    if (back(f.packets.front()) + 1u != f.packets.size()) return std::nullopt;  // a gap
    std::vector<rtp::Bytes> nals;
    rtp::H264Depayloader h264;
    rtp::H265Depayloader h265;
    for (const auto& p : f.packets) {
      auto out = hevc_ ? h265.push(p.payload) : h264.push(p.payload);
      if (!out) return std::nullopt;
      for (auto& n : *out) nals.push_back(std::move(n));
    }
    frames_.erase(it);
    return rtp::join_annex_b(nals);
  }

 private:
  struct Frame {
    std::optional<std::uint16_t> marker;
    std::vector<rtp::Packet> packets;
  };
  bool hevc_;
  std::map<std::uint32_t, Frame> frames_;
};

}  // namespace qs::host::stream::test
