#include "platform/video_decoder.h"

#include <optional>
#include <string>

namespace qs::platform::vt {
namespace {

// Reads the bits of a NAL unit's payload, with the emulation-prevention
// bytes (00 00 03) taken out first. Reading past the end fails.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> nal) {
    rbsp_.reserve(nal.size());
    int zeros = 0;
    for (std::uint8_t b : nal) {
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      rbsp_.push_back(b);
    }
  }

  std::optional<std::uint32_t> bits(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (pos_ >= rbsp_.size() * 8) return std::nullopt;
      const unsigned bit = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
      v = v << 1 | bit;
      ++pos_;
    }
    return v;
  }
  bool skip(std::size_t n) {
    if (pos_ + n > rbsp_.size() * 8) return false;
    pos_ += n;
    return true;
  }
  // Exp-Golomb, unsigned: values of up to 32 bits.
  std::optional<std::uint64_t> ue() {
    unsigned zeros = 0;
    for (;;) {
      auto b = bits(1);
      if (!b) return std::nullopt;
      if (*b) break;
      if (++zeros > 31) return std::nullopt;
    }
    auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return (std::uint64_t{1} << zeros) - 1 + *rest;
  }
  // Exp-Golomb, signed.
  std::optional<std::int64_t> se() {
    auto u = ue();
    if (!u) return std::nullopt;
    const auto k = static_cast<std::int64_t>((*u + 1) / 2);
    return (*u & 1) ? k : -k;
  }

 private:
  std::vector<std::uint8_t> rbsp_;
  std::size_t pos_ = 0;
};

struct Size {
  std::uint64_t coded_width = 0;   // what the decoder allocates
  std::uint64_t coded_height = 0;
  std::uint64_t width = 0;         // after the cropping window
  std::uint64_t height = 0;
};

// The crop offsets (left, right, top, bottom) in units of `unit_x`/`unit_y`.
std::optional<Size> cropped(Size s, BitReader& r, std::uint64_t unit_x, std::uint64_t unit_y) {
  std::uint64_t off[4];
  for (auto& o : off) {
    auto v = r.ue();
    if (!v) return std::nullopt;
    o = *v;
  }
  const std::uint64_t cx = (off[0] + off[1]) * unit_x, cy = (off[2] + off[3]) * unit_y;
  if (cx >= s.coded_width || cy >= s.coded_height) return std::nullopt;
  s.width = s.coded_width - cx;
  s.height = s.coded_height - cy;
  return s;
}

bool skip_h264_scaling_list(BitReader& r, int size) {
  std::int64_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      auto delta = r.se();
      if (!delta || *delta < -128 || *delta > 127) return false;
      next = (last + *delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

// Seven-bit-header H.264 SPS (nal_unit_type 7) up to the frame cropping.
std::optional<Size> h264_sps_size(std::span<const std::uint8_t> sps) {
  if (sps.size() < 4 || (sps[0] & 0x1F) != 7) return std::nullopt;
  BitReader r(sps.subspan(1));
  auto profile = r.bits(8);
  if (!profile || !r.skip(16) || !r.ue()) return std::nullopt;  // constraints, level, sps id
  std::uint64_t chroma_format = 1;
  static constexpr int kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  bool high = false;
  for (int p : kHighProfiles) high = high || *profile == static_cast<std::uint32_t>(p);
  if (high) {
    auto cf = r.ue();
    if (!cf || *cf > 3) return std::nullopt;
    chroma_format = *cf;
    if (chroma_format == 3 && !r.skip(1)) return std::nullopt;
    if (!r.ue() || !r.ue() || !r.skip(1)) return std::nullopt;  // bit depths, qpprime bypass
    auto matrix = r.bits(1);
    if (!matrix) return std::nullopt;
    if (*matrix) {
      const int lists = chroma_format != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        auto present = r.bits(1);
        if (!present) return std::nullopt;
        if (*present && !skip_h264_scaling_list(r, i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }
  if (!r.ue()) return std::nullopt;  // log2_max_frame_num_minus4
  auto poc_type = r.ue();
  if (!poc_type) return std::nullopt;
  if (*poc_type == 0) {
    if (!r.ue()) return std::nullopt;
  } else if (*poc_type == 1) {
    if (!r.skip(1) || !r.se() || !r.se()) return std::nullopt;
    auto cycle = r.ue();
    if (!cycle || *cycle > 255) return std::nullopt;
    for (std::uint64_t i = 0; i < *cycle; ++i) {
      if (!r.se()) return std::nullopt;
    }
  } else if (*poc_type != 2) {
    return std::nullopt;
  }
  if (!r.ue() || !r.skip(1)) return std::nullopt;  // max_num_ref_frames, gaps allowed
  auto width_mbs = r.ue(), height_units = r.ue();
  auto frame_mbs_only = r.bits(1);
  if (!width_mbs || !height_units || !frame_mbs_only) return std::nullopt;
  if (!*frame_mbs_only && !r.skip(1)) return std::nullopt;  // mb_adaptive_frame_field
  if (!r.skip(1)) return std::nullopt;                      // direct_8x8_inference
  Size s;
  s.coded_width = (*width_mbs + 1) * 16;
  s.coded_height = (*height_units + 1) * 16 * (2 - *frame_mbs_only);
  s.width = s.coded_width;
  s.height = s.coded_height;
  auto crop = r.bits(1);
  if (!crop) return std::nullopt;
  if (!*crop) return s;
  const std::uint64_t sub_w = chroma_format == 1 || chroma_format == 2 ? 2 : 1;
  const std::uint64_t sub_h = chroma_format == 1 ? 2 : 1;
  const std::uint64_t unit_x = chroma_format == 0 ? 1 : sub_w;
  const std::uint64_t unit_y = (chroma_format == 0 ? 1 : sub_h) * (2 - *frame_mbs_only);
  return cropped(s, r, unit_x, unit_y);
}

// H.265 SPS (nal_unit_type 33) up to the conformance window.
std::optional<Size> hevc_sps_size(std::span<const std::uint8_t> sps) {
  if (sps.size() < 4 || ((sps[0] >> 1) & 0x3F) != 33) return std::nullopt;
  BitReader r(sps.subspan(2));
  if (!r.skip(4)) return std::nullopt;  // sps_video_parameter_set_id
  auto sub_layers = r.bits(3);
  if (!sub_layers || !r.skip(1)) return std::nullopt;  // temporal_id_nesting
  // profile_tier_level: the general profile (88 bits) and level (8 bits),
  // then the sub-layers' presence flags, padding and entries.
  if (!r.skip(96)) return std::nullopt;
  bool profile_present[8] = {}, level_present[8] = {};
  for (std::uint32_t i = 0; i < *sub_layers; ++i) {
    auto p = r.bits(1), l = r.bits(1);
    if (!p || !l) return std::nullopt;
    profile_present[i] = *p;
    level_present[i] = *l;
  }
  if (*sub_layers > 0 && !r.skip(2 * (8 - *sub_layers))) return std::nullopt;
  for (std::uint32_t i = 0; i < *sub_layers; ++i) {
    if (profile_present[i] && !r.skip(88)) return std::nullopt;
    if (level_present[i] && !r.skip(8)) return std::nullopt;
  }
  if (!r.ue()) return std::nullopt;  // sps_seq_parameter_set_id
  auto chroma_format = r.ue();
  if (!chroma_format || *chroma_format > 3) return std::nullopt;
  if (*chroma_format == 3 && !r.skip(1)) return std::nullopt;
  auto width = r.ue(), height = r.ue();
  auto window = r.bits(1);
  if (!width || !height || !window || *width == 0 || *height == 0) return std::nullopt;
  Size s{*width, *height, *width, *height};
  if (!*window) return s;
  const std::uint64_t unit_x = *chroma_format == 1 || *chroma_format == 2 ? 2 : 1;
  const std::uint64_t unit_y = *chroma_format == 1 ? 2 : 1;
  return cropped(s, r, unit_x, unit_y);
}

}  // namespace

Result<FormatDescription> make_format_description(Codec codec,
                                                  std::vector<std::vector<std::uint8_t>> parameter_sets) {
  const bool hevc = codec == Codec::hevc;
  const std::size_t want = hevc ? 3 : 2;
  if (parameter_sets.size() != want) {
    return fail(hevc ? "an H.265 format needs a VPS, an SPS and a PPS" : "an H.264 format needs an SPS and a PPS");
  }
  for (const auto& set : parameter_sets) {
    if (set.empty()) return fail("a parameter set is empty");
  }
  const auto& sps = parameter_sets[hevc ? 1 : 0];
  const auto size = hevc ? hevc_sps_size(sps) : h264_sps_size(sps);
  if (!size) return fail(hevc ? "the H.265 sequence parameter set does not parse"
                              : "the H.264 sequence parameter set does not parse");
  // Each side is checked first so that the product cannot overflow.
  if (size->coded_width > kMaxDecodePixels || size->coded_height > kMaxDecodePixels ||
      size->coded_width * size->coded_height > kMaxDecodePixels) {
    return fail("the stream announces " + std::to_string(size->coded_width) + " x " +
                std::to_string(size->coded_height) + " pixels, more than the decoder's 8192 x 8192");
  }
  FormatDescription f;
  f.codec = codec;
  f.parameter_sets = std::move(parameter_sets);
  f.width = static_cast<std::uint32_t>(size->width);
  f.height = static_cast<std::uint32_t>(size->height);
  return f;
}

}  // namespace qs::platform::vt
