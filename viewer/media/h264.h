// Access units as the platform decoder takes them, and raw Annex B streams
// cut into access units (for the decode self-test, which feeds a stream
// file through the same decoder).
//
//   to_avcc / to_hvcc: NAL units of one access unit -> one sample of
//     [length:32 big-endian][NAL unit]..., without parameter sets (handed
//     back apart, shared with the input, not copied) and access-unit
//     delimiters. The sample is allocated once, at its final size.
//   nal_units: an Annex B byte stream -> its NAL units, cut at the start
//     codes 00 00 01 (the zero of 00 00 00 01 and other trailing zeros are
//     trimmed). Bytes before the first start code are ignored, so data
//     without any start code yields nothing, and a unit of nothing but zeros
//     stays as an empty unit; `group_access_units` drops empty units.
//     The sender's `rtp::split_annex_b` cuts the same way but takes data
//     without a start code as one unit and leaves empty units out: it
//     receives an encoder's output, which is a unit even when bare, while a
//     stream file without start codes is no stream at all.
//   group_access_units: NAL units in stream order -> access units. A group
//     holding a picture ends at the next parameter set or delimiter, or at
//     a slice that begins a new picture (H.264 first_mb_in_slice = 0; H.265
//     first_slice_segment_in_pic_flag).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "viewer/media/shared_bytes.h"

namespace qs::viewer::h264 {

struct AvccSample {
  std::vector<std::uint8_t> sample;
  // The access unit's own parameter sets (the last of each kind).
  std::optional<SharedBytes> sps;
  std::optional<SharedBytes> pps;
};

struct HvccSample {
  std::vector<std::uint8_t> sample;
  std::optional<SharedBytes> vps;
  std::optional<SharedBytes> sps;
  std::optional<SharedBytes> pps;
};

AvccSample to_avcc(std::span<const SharedBytes> nals);
HvccSample to_hvcc(std::span<const SharedBytes> nals);

// The NAL units of an Annex B stream, copied once into one shared buffer.
std::vector<SharedBytes> nal_units(std::span<const std::uint8_t> data);

// Access units, each a non-empty list of NAL units, in stream order.
std::vector<std::vector<SharedBytes>> group_access_units(std::span<const SharedBytes> nals, bool hevc);

}  // namespace qs::viewer::h264
