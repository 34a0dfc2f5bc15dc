// RTP payloads back to NAL units, and the NAL-unit facts the assembler needs.
//
//   H.264 STAP-A: [F|NRI|24] ([size:16][NAL unit])+
//   H.264 FU-A:   [F|NRI|28] [S|E|R|type:5] fragment
//   H.265 AP:     [payload header: type 48, 2 bytes] ([size:16][NAL unit])+
//   H.265 FU:     [payload header: type 49, 2 bytes] [S|E|type:6] fragment
#include <algorithm>
#include <cstddef>

#include "viewer/media/assembler.h"

namespace qs::viewer {
namespace {

constexpr std::uint8_t kStapA = 24, kFuA = 28, kH264Idr = 5;
constexpr std::uint8_t kH265Ap = 48, kH265Fu = 49, kH265IrapFirst = 16, kH265IrapLast = 21;
constexpr std::uint8_t kStart = 0x80, kEnd = 0x40;

std::uint8_t h264_type(std::uint8_t first) { return first & 0x1F; }
std::uint8_t h265_type(std::uint8_t first) { return (first >> 1) & 0x3F; }

// Slices of an aggregation payload from `offset`: [size:16][NAL unit] while
// two more bytes remain; stops at a size of 0 or one past the end.
void split_aggregate(const SharedBytes& p, std::size_t offset, std::vector<SharedBytes>& out) {
  while (offset + 2 <= p.size()) {
    const std::size_t n = std::size_t(p[offset]) << 8 | p[offset + 1];
    offset += 2;
    if (n == 0 || n > p.size() - offset) return;
    out.push_back(p.slice(offset, n));
    offset += n;
  }
}

// A NAL unit rebuilt from fragments.
class Fragments {
 public:
  // `size` is the unit's expected size, reserved up front.
  void start(std::span<const std::uint8_t> header, std::size_t size) {
    building_ = true;
    bytes_.clear();
    bytes_.reserve(std::max(size, header.size()));
    bytes_.assign(header.begin(), header.end());
  }
  // Appends `body` when a unit is being built; finishes it on `end`.
  void add(std::span<const std::uint8_t> body, bool end, std::vector<SharedBytes>& out) {
    if (!building_) return;
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    if (end) {
      out.emplace_back(std::move(bytes_));
      bytes_ = {};
      building_ = false;
    }
  }

 private:
  bool building_ = false;
  std::vector<std::uint8_t> bytes_;
};

// The size of the unit whose first fragment is payloads[i]: its header and
// the bodies of the fragments up to the one with the end bit.
std::size_t fragmented_size(std::span<const SharedBytes* const> payloads, std::size_t head, std::size_t header,
                            std::uint8_t fu_type, std::uint8_t (*type)(std::uint8_t)) {
  std::size_t size = header;
  for (const SharedBytes* p : payloads) {
    if (p->size() <= head || type((*p)[0]) != fu_type) break;
    size += p->size() - head;
    if ((*p)[head - 1] & kEnd) break;
  }
  return size;
}

void depacketize_h264(std::span<const SharedBytes* const> rest, Fragments& fu, std::vector<SharedBytes>& out) {
  const SharedBytes& p = *rest.front();
  if (p.empty()) return;
  const std::uint8_t type = h264_type(p[0]);
  if (type >= 1 && type <= 23) {
    out.push_back(p);
  } else if (type == kStapA && p.size() >= 3) {
    split_aggregate(p, 1, out);
  } else if (type == kFuA && p.size() >= 2) {
    if (p[1] & kStart) {
      const std::uint8_t header = std::uint8_t((p[1] & 0x1F) | (p[0] & 0xE0));
      fu.start({&header, 1}, fragmented_size(rest, 2, 1, kFuA, h264_type));
    }
    fu.add(p.span().subspan(2), p[1] & kEnd, out);
  }
}

void depacketize_h265(std::span<const SharedBytes* const> rest, Fragments& fu, std::vector<SharedBytes>& out) {
  const SharedBytes& p = *rest.front();
  if (p.size() <= 1) return;
  const std::uint8_t type = h265_type(p[0]);
  if (type <= 47) {
    out.push_back(p);
  } else if (type == kH265Ap && p.size() > 3) {
    split_aggregate(p, 2, out);
  } else if (type == kH265Fu && p.size() > 2) {
    const std::uint8_t fu_header = p[2];
    if (fu_header & kStart) {
      const std::uint8_t header[2] = {std::uint8_t((p[0] & 0x81) | ((fu_header & 0x3F) << 1)), p[1]};
      fu.start(header, fragmented_size(rest, 3, 2, kH265Fu, h265_type));
    }
    fu.add(p.span().subspan(3), fu_header & kEnd, out);
  }
}

}  // namespace

std::vector<SharedBytes> depacketize(Codec codec, const std::vector<const SharedBytes*>& payloads) {
  std::vector<SharedBytes> out;
  Fragments fu;
  const std::span<const SharedBytes* const> all(payloads);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (codec == Codec::H264)
      depacketize_h264(all.subspan(i), fu, out);
    else
      depacketize_h265(all.subspan(i), fu, out);
  }
  return out;
}

bool holds_key_picture(Codec codec, const std::vector<SharedBytes>& nals) {
  for (const auto& n : nals) {
    if (n.empty()) continue;
    if (codec == Codec::H264 && h264_type(n[0]) == kH264Idr) return true;
    if (codec == Codec::H265 && h265_type(n[0]) >= kH265IrapFirst && h265_type(n[0]) <= kH265IrapLast) return true;
  }
  return false;
}

bool begins_nal_unit(Codec codec, const SharedBytes& p) {
  if (p.empty()) return false;
  if (codec == Codec::H264) {
    const std::uint8_t type = h264_type(p[0]);
    return (type >= 1 && type <= 24) || (type == kFuA && p.size() >= 2 && (p[1] & kStart));
  }
  const std::uint8_t type = h265_type(p[0]);
  return type <= 48 || (type == kH265Fu && p.size() >= 3 && (p[2] & kStart));
}

}  // namespace qs::viewer
