/*
 * Turns a raw byte stream into decoder samples in stages. `nal_units` copies the stream once and
 * cuts it into slices, `group_access_units` collects those into one list per picture, and
 * `to_avcc` or `to_hvcc` turns one list into a sample. Both converters run the same `write_sample`
 * and differ only in how they sort unit types. Slices share their buffer until `write_sample`
 * copies the bytes.
 */
#include "viewer/media/h264.h"

#include <algorithm>
#include <cstring>

namespace qs::viewer::h264 {
namespace {

constexpr std::uint8_t kSps = 7, kPps = 8, kAud = 9, kSlice = 1, kIdr = 5;
constexpr std::uint8_t kVps265 = 32, kSps265 = 33, kPps265 = 34, kAud265 = 35;

// Both type readers look at the first byte unchecked, so empty units must be skipped before. 0x65
// gives H.264 type 5; 0x40 gives H.265 type 32.
std::uint8_t type_264(const SharedBytes& n) { return n[0] & 0x1F; }
std::uint8_t type_265(const SharedBytes& n) { return (n[0] >> 1) & 0x3F; }

// The parameter-set slot a NAL type goes to (none: written to the sample).
using Slot = std::optional<SharedBytes>*;

// Writes every NAL unit that `slot_of` places nowhere into one sample with
// 4-byte big-endian lengths; `dropped` types are left out.
template <class SlotOf, class Dropped>
std::vector<std::uint8_t> write_sample(std::span<const SharedBytes> nals, SlotOf slot_of, Dropped dropped) {
  // Also counts units that later go to a slot or are dropped, so the reserve is an upper bound and
  // the inserts never reallocate.
  std::size_t size = 0;
  for (const auto& n : nals) size += n.size() + 4;
  std::vector<std::uint8_t> sample;
  sample.reserve(size);
  for (const auto& n : nals) {
    // Must come before `slot_of` and `dropped`, which read the first byte.
    if (n.empty()) continue;
    if (Slot slot = slot_of(n)) {
      *slot = n;
      continue;
    }
    if (dropped(n)) continue;
    const auto len = std::uint32_t(n.size());
    const std::uint8_t prefix[4] = {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8),
                                    std::uint8_t(len)};
    sample.insert(sample.end(), prefix, prefix + 4);
    sample.insert(sample.end(), n.data(), n.data() + n.size());
  }
  return sample;
}

bool is_vcl(const SharedBytes& n, bool hevc) {
  if (hevc) return type_265(n) < 32;
  return type_264(n) == kSlice || type_264(n) == kIdr;
}

// The unit begins a new access unit once the current one holds a picture.
bool opens_group(const SharedBytes& n, bool hevc) {
  if (hevc) {
    const std::uint8_t t = type_265(n);
    // An H.265 header takes two bytes, so the flag is the top bit of the third.
    return (t >= kVps265 && t <= kAud265) || (t < 32 && n.size() >= 3 && (n[2] & 0x80));
  }
  const std::uint8_t t = type_264(n);
  // first_mb_in_slice follows the one-byte header as an Exp-Golomb number, in which 0 is the
  // single bit 1: a set top bit means macroblock 0.
  return t == kSps || t == kAud || ((t == kSlice || t == kIdr) && n.size() >= 2 && (n[1] & 0x80));
}

}  // namespace

AvccSample to_avcc(std::span<const SharedBytes> nals) {
  AvccSample out;
  out.sample = write_sample(
      nals,
      [&](const SharedBytes& n) -> Slot {
        if (type_264(n) == kSps) return &out.sps;
        if (type_264(n) == kPps) return &out.pps;
        return nullptr;
      },
      [](const SharedBytes& n) { return type_264(n) == kAud; });
  return out;
}

HvccSample to_hvcc(std::span<const SharedBytes> nals) {
  HvccSample out;
  out.sample = write_sample(
      nals,
      [&](const SharedBytes& n) -> Slot {
        if (type_265(n) == kVps265) return &out.vps;
        if (type_265(n) == kSps265) return &out.sps;
        if (type_265(n) == kPps265) return &out.pps;
        return nullptr;
      },
      [](const SharedBytes& n) { return type_265(n) == kAud265; });
  return out;
}

std::vector<SharedBytes> nal_units(std::span<const std::uint8_t> data) {
  std::vector<SharedBytes> out;
  if (data.size() < 3) return out;
  const SharedBytes all = SharedBytes::copy_of(data);
  const std::uint8_t* d = all.data();
  std::optional<std::size_t> unit_start;
  std::size_t i = 0;
  while (i + 3 <= all.size()) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      if (unit_start) {
        // With 00 00 01 65 88 00 00 00 01 the second start code is found at 6; `end` steps back to
        // 5, and the unit is 65 88.
        std::size_t end = i;
        while (end > *unit_start && d[end - 1] == 0) --end;
        out.push_back(all.slice(*unit_start, end - *unit_start));
      }
      unit_start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  if (unit_start) out.push_back(all.slice(*unit_start, all.size() - *unit_start));
  return out;
}

std::vector<std::vector<SharedBytes>> group_access_units(std::span<const SharedBytes> nals, bool hevc) {
  std::vector<std::vector<SharedBytes>> out;
  std::vector<SharedBytes> group;
  bool has_picture = false;
  for (const auto& n : nals) {
    if (n.empty()) continue;
    if (has_picture && opens_group(n, hevc)) {
      out.push_back(std::move(group));
      group.clear();
      // The unit that opened the group decides: a parameter set leaves this false, so the slices
      // after it join; a slice sets it at once.
      has_picture = is_vcl(n, hevc);
    } else if (!has_picture) {
      has_picture = is_vcl(n, hevc);
    }
    group.push_back(n);
  }
  if (!group.empty()) out.push_back(std::move(group));
  return out;
}

}  // namespace qs::viewer::h264
