// The viewer's decoder entry points, on the platform decoding layer
// (platform/video_decoder.h):
//   - the window path: one asynchronous session for the stream, rebuilt when
//     its parameter sets change, which times every frame (decode_output),
//     counts delivered pictures and hands them to the installed picture sink;
//   - the self-test: a synchronous session of its own that counts frames;
//   - the measuring path: a synchronous session that reads the host's time
//     stamp back from each picture.
// Samples are 4-byte big-endian length-prefixed NAL units; parameter sets are
// bare NAL units, an absent one an empty buffer. Which decoding layer and
// picture sink are used is set with `use_video_decoder` and
// `use_picture_sink` (tests put fakes in).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/picture_sink.h"
#include "platform/video_decoder.h"

namespace qs::viewer {

// What qs_video_decode and qs_video_decode_hevc answer.
inline constexpr int kDecodeAccepted = 0;
inline constexpr int kDecodeNoFormat = 1;           // no parameter sets seen yet
inline constexpr int kDecodeAwaitingKeyframe = 2;   // a delta frame before the next keyframe
inline constexpr int kDecodeRefused = 3;            // the decoder refused the sample (or it was empty)
inline constexpr int kDecodeNoDecoder = -1;         // no H.264 session could be made for the format
inline constexpr int kDecodeHevcUnsupported = -2;   // H.265 does not decode on this computer

// Switches every path to `decoder` (the platform's by default), dropping
// their sessions and formats. A decoder must stay installed, or be switched
// away from, until it is destroyed: its sessions are dropped at the switch.
void use_video_decoder(platform::vt::VideoDecoder& decoder);
// Where the window path's pictures go; null = nowhere. The sink must outlive
// its installation.
void use_picture_sink(platform::PictureSink* sink);

// Non-zero when H.265 decodes on this computer.
int qs_hevc_supported();

// Hands one H.264 sample to the window path's asynchronous decoder.
int qs_video_decode(const std::uint8_t* sample, std::size_t sample_len, const std::uint8_t* sps, std::size_t sps_len,
                    const std::uint8_t* pps, std::size_t pps_len, bool keyframe, std::uint32_t frame_id);
// As qs_video_decode for one H.265 sample; `sets` and `lens` hold the VPS,
// SPS and PPS (the format changes only when all three are present).
int qs_video_decode_hevc(const std::uint8_t* sample, std::size_t sample_len, const std::uint8_t* const sets[3],
                         const std::size_t lens[3], bool keyframe, std::uint32_t frame_id);

// Decodes one H.264 sample synchronously in the self-test's own session and
// answers the number of frames that session has produced since the process
// started.
int qs_selftest_decode(const std::uint8_t* sample, std::size_t sample_len, const std::uint8_t* sps,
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
// Pictures the window path's decoder has delivered since the process started.
extern std::atomic<std::uint32_t> SELFTEST_DECODED;
}  // namespace macos

}  // namespace qs::viewer
