// Short streams made at test time by the Linux encoding layer (libx264,
// libx265): the parameter sets of the first picture's format and every
// picture as a length-prefixed sample, the first a keyframe.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/linux/video_toolbox.h"

namespace qs::test {

struct EncodedStream {
  std::vector<std::vector<std::uint8_t>> sets;
  std::vector<std::vector<std::uint8_t>> samples;
};

// `n` pictures of a moving gradient, `w` x `h`.
inline EncodedStream encode_gradient(platform::vt::Codec codec, std::uint32_t w, std::uint32_t h, int n) {
  namespace vt = platform::vt;
  struct Out {
    std::mutex mu;
    EncodedStream e;
  } out;
  auto cb = [](void* context, std::int32_t status, const vt::EncodedSample* s) {
    auto* o = static_cast<Out*>(context);
    if (status != vt::kStatusOk || !s || !s->data) return;
    std::lock_guard lock(o->mu);
    if (o->e.sets.empty() && s->parameter_sets) {
      for (const auto& set : *s->parameter_sets)
        if (set) o->e.sets.push_back(*set);
    }
    o->e.samples.push_back(*s->data);
  };
  std::unique_ptr<vt::CompressionSession> session;
  EXPECT_EQ(platform::linux_impl::video_toolbox().create_session(w, h, codec, {}, cb, &out, session), vt::kStatusOk);
  if (!session) return {};
  EXPECT_EQ(session->prepare_to_encode_frames(), vt::kStatusOk);
  for (int i = 0; i < n; ++i) {
    auto buf = platform::PixelBuffer::create(w, h, platform::PixelFormat::bgra);
    EXPECT_TRUE(buf && buf->lock(false));
    if (!buf) return {};
    for (std::uint32_t y = 0; y < h; ++y) {
      std::uint8_t* row = buf->mutable_base_address() + y * buf->bytes_per_row();
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto v = static_cast<std::uint8_t>(x + y + 8 * static_cast<std::uint32_t>(i));
        row[4 * x] = v;
        row[4 * x + 1] = static_cast<std::uint8_t>(255 - v);
        row[4 * x + 2] = static_cast<std::uint8_t>(y);
        row[4 * x + 3] = 255;
      }
    }
    buf->unlock();
    EXPECT_EQ(session->encode_frame(buf, vt::Time{i, 30}, vt::Time{1, 30}, i == 0), vt::kStatusOk);
  }
  EXPECT_EQ(session->complete_frames(std::nullopt), vt::kStatusOk);
  session->invalidate();
  return std::move(out.e);
}

// Six 320 x 180 pictures, made once per process.
inline const EncodedStream& encoded_stream(platform::vt::Codec codec) {
  static const EncodedStream h264 = encode_gradient(platform::vt::Codec::h264, 320, 180, 6);
  static const EncodedStream hevc = encode_gradient(platform::vt::Codec::hevc, 320, 180, 6);
  return codec == platform::vt::Codec::hevc ? hevc : h264;
}

}  // namespace qs::test
