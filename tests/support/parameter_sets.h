// Hand-made sequence parameter sets of a chosen picture size, for tests of
// the decoder's format checks: the smallest H.264 (Baseline) and H.265 (Main)
// SPS that announce the size, with emulation prevention applied.
#pragma once

#include <cstdint>
#include <vector>

namespace qs::test {

class BitWriter {
 public:
  void bits(std::uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((v >> i) & 1);
  }
  void ue(std::uint64_t v) {
    const std::uint64_t x = v + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(x, len + 1);
  }
  // The stop bit and the padding, then emulation prevention.
  std::vector<std::uint8_t> finish(std::vector<std::uint8_t> header) {
    bit(1);
    while (n_ % 8) bit(0);
    int zeros = 0;
    for (std::uint8_t b : bytes_) {
      if (zeros >= 2 && b <= 3) {
        header.push_back(3);
        zeros = 0;
      }
      header.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return header;
  }

 private:
  void bit(std::uint64_t b) {
    if (n_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (n_ % 8));
    ++n_;
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t n_ = 0;
};

// An H.264 Baseline SPS for `mbs_wide` x `mbs_high` macroblocks, cropped at
// the bottom by `crop_bottom` rows (even).
inline std::vector<std::uint8_t> h264_sps(std::uint64_t mbs_wide, std::uint64_t mbs_high,
                                          std::uint64_t crop_bottom = 0) {
  BitWriter w;
  w.bits(66, 8);  // profile_idc: Baseline
  w.bits(0, 8);   // constraint flags
  w.bits(40, 8);  // level_idc
  w.ue(0);        // seq_parameter_set_id
  w.ue(0);        // log2_max_frame_num_minus4
  w.ue(0);        // pic_order_cnt_type
  w.ue(0);        // log2_max_pic_order_cnt_lsb_minus4
  w.ue(1);        // max_num_ref_frames
  w.bits(0, 1);   // gaps_in_frame_num_value_allowed_flag
  w.ue(mbs_wide - 1);
  w.ue(mbs_high - 1);
  w.bits(1, 1);  // frame_mbs_only_flag
  w.bits(1, 1);  // direct_8x8_inference_flag
  w.bits(crop_bottom ? 1 : 0, 1);
  if (crop_bottom) {
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.ue(crop_bottom / 2);
  }
  w.bits(0, 1);  // vui_parameters_present_flag
  return w.finish({0x67});
}

// An H.265 Main SPS for a `width` x `height` picture (4:2:0).
inline std::vector<std::uint8_t> hevc_sps(std::uint64_t width, std::uint64_t height) {
  BitWriter w;
  w.bits(0, 4);  // sps_video_parameter_set_id
  w.bits(0, 3);  // sps_max_sub_layers_minus1
  w.bits(1, 1);  // sps_temporal_id_nesting_flag
  w.bits(0, 2);  // general_profile_space
  w.bits(0, 1);  // general_tier_flag
  w.bits(1, 5);  // general_profile_idc: Main
  w.bits(0x60000000, 32);  // compatibility flags
  w.bits(0x9, 4);          // progressive, interlaced, non-packed, frame-only
  w.bits(0, 43);
  w.bits(0, 1);
  w.bits(93, 8);  // general_level_idc
  w.ue(0);        // sps_seq_parameter_set_id
  w.ue(1);        // chroma_format_idc
  w.ue(width);
  w.ue(height);
  w.bits(0, 1);  // conformance_window_flag
  w.ue(0);       // bit_depth_luma_minus8
  w.ue(0);       // bit_depth_chroma_minus8
  return w.finish({0x42, 0x01});
}

}  // namespace qs::test
