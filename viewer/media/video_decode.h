// The viewer's decoder entry points, on the platform decoding layer
// (platform/video_decoder.h). One process-wide format, made by the decoder
// from the stream's parameter sets and rebuilt only when they change, is
// shared by every path:
//   - the window path: one asynchronous real-time session for the format,
//     made on the format's first sample; its pictures and failures go to the
//     installed picture sink (pictures while none is installed are counted in
//     macos::SELFTEST_DECODED and released). When no session can be made for
//     a format its samples go to the window's display layer instead, which
//     decodes and shows them itself, until the format changes. Each path
//     waits for a keyframe after it failed;
//   - the self-test: a synchronous session of its own that counts pictures;
//   - the measuring path: a synchronous session that reads the host's time
//     stamp back from each picture.
// Samples are 4-byte big-endian length-prefixed NAL units; parameter sets are
// bare NAL units, an absent one an empty buffer. Which decoding layer, picture
// sink and display layer are used is set with `use_video_decoder`,
// `use_picture_sink` and `use_display_layer` (tests put fakes in).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/display_layer.h"
#include "platform/picture_sink.h"
#include "platform/video_decoder.h"

namespace qs::viewer {

// What qs_video_decode and qs_video_decode_hevc answer.
inline constexpr int kDecodeSubmitted = 0;      // the picture comes later through the picture sink
inline constexpr int kDecodeDisplayLayer = 1;   // the display layer decodes and shows it itself
// Not decoded: no format yet, a format of the other codec, waiting for a
// keyframe, no sample, or the decoder refused it.
inline constexpr int kDecodeNotDecoded = -1;
// H.265 only: all three parameter sets came but no format could be made.
inline constexpr int kDecodeHevcNoFormat = -2;

// Which renderer the window path uses, as qs_rs_video_renderer is told: 0
// when a decompression session was made, 1 when the display layer decodes.
using RendererCallback = void (*)(int kind);

// Switches every path to `decoder` (the platform's by default), dropping
// the format and every session. A decoder must stay installed, or be
// switched away from, until it is destroyed.
void use_video_decoder(platform::vt::VideoDecoder& decoder);
// Drops the format and every session, waiting until no session's output is
// still being delivered; the decoder stays. What pictures were going to
// can go once this returned and nothing submits any more.
void end_video_sessions();
// Where the window path's pictures and failures go; null = nowhere (the
// pictures are counted). The sink must outlive its installation.
void use_picture_sink(platform::PictureSink* sink);
// The window's display layer; null = none (its samples are not decoded).
void use_display_layer(platform::DisplayLayer* layer);
// Told each time the window path makes a session or falls back to the
// display layer; null = nobody.
void use_renderer_callback(RendererCallback callback);
// Told (under the decoder's lock: it must only hand the work to the window's
// thread) each time a new format is installed, so that the window lays the
// video out again (qs_view_changed); null = nobody.
using ViewChangedCallback = void (*)();
void use_view_changed_callback(ViewChangedCallback callback);

// Before a decoded picture is shown (qs_video_show): a display layer in the
// failed state is logged ("quillstone: display layer failed: " and its
// error) and flushed, under the decoder's lock. Any thread.
void recover_failed_display_layer();

// The current format's picture size (0 x 0 before the first, or while the
// decoder has not said).
struct VideoSize {
  double width = 0;
  double height = 0;
};
VideoSize video_size();

// Non-zero when H.265 decodes on this computer.
int qs_hevc_supported();

// Hands one H.264 sample to the window path.
int qs_video_decode(const std::uint8_t* sample, std::size_t sample_len, const std::uint8_t* sps, std::size_t sps_len,
                    const std::uint8_t* pps, std::size_t pps_len, bool keyframe, std::uint32_t frame_id);
// As qs_video_decode for one H.265 sample; `sets` and `lens` hold the VPS,
// SPS and PPS (the format changes only when all three are present).
int qs_video_decode_hevc(const std::uint8_t* sample, std::size_t sample_len, const std::uint8_t* const sets[3],
                         const std::size_t lens[3], bool keyframe, std::uint32_t frame_id);

// Decodes one H.264 sample synchronously in the self-test's own session and
// answers the number of pictures that session has produced since the
// process started.
std::uint32_t qs_selftest_decode(const std::uint8_t* sample, std::size_t sample_len, const std::uint8_t* sps,
                                 std::size_t sps_len, const std::uint8_t* pps, std::size_t pps_len);

// Decodes one H.264 sample synchronously and reads the time stamp from its
// picture: 0 to 16,777,215, kNoStamp (-1) or kDecodeFailed (-2). Either
// parameter set may be empty; the format changes when both are present.
std::int64_t qs_measure_decode(const std::uint8_t* sample, std::size_t sample_len, const std::uint8_t* sps,
                               std::size_t sps_len, const std::uint8_t* pps, std::size_t pps_len);
// As qs_measure_decode for one H.265 sample (VPS, SPS, PPS in `sets`).
std::int64_t qs_measure_decode_hevc(const std::uint8_t* sample, std::size_t sample_len,
                                    const std::uint8_t* const sets[3], const std::size_t lens[3]);

namespace macos {
// Pictures the window path decoded while no picture sink was installed (the
// decode self-test's count).
extern std::atomic<std::uint32_t> SELFTEST_DECODED;
}  // namespace macos

}  // namespace qs::viewer
