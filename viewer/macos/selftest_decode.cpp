/*
 * Splits a recorded stream into access units, converts each to a sample with its parameter sets
 * and feeds it to the decoder. Window path calls only submit, so SELFTEST_DECODED is polled
 * afterwards to learn how many pictures came out. The run succeeds when that count equals the
 * number of units and no submission was refused; for H.264 the synchronous pass, which runs first,
 * must match as well.
 */
#include "viewer/macos/selftest_decode.h"

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "viewer/media/h264.h"
#include "viewer/media/video_decode.h"

namespace qs::viewer::macos {
namespace {

constexpr std::uint32_t kFrameIdStep = 1500;  // 90 kHz at 60 pictures a second
constexpr auto kPacing = std::chrono::milliseconds(2);
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr auto kDeliveryWait = std::chrono::seconds(3);

struct Bytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// The result borrows the buffer, so b must outlive it; an absent parameter set becomes a null
// pointer with size 0.
Bytes bytes_of(const std::optional<SharedBytes>& b) {
  if (!b) return {};
  return {b->data(), b->size()};
}

// The low five bits of a NAL unit's first byte are its type, and 5 is an IDR slice: 0x65 gives 5.
bool is_h264_idr(const std::vector<SharedBytes>& unit) {
  for (const auto& nal : unit)
    if (nal.size() > 0 && (nal.data()[0] & 0x1f) == 5) return true;
  return false;
}

bool is_hevc_irap(const std::vector<SharedBytes>& unit) {
  for (const auto& nal : unit) {
    if (nal.size() == 0) continue;
    // H.265 keeps the type in bits 1 to 6: 0x26 gives 19, an IDR picture. Types 16 to 21 are the
    // BLA, IDR and CRA random access pictures.
    const int type = (nal.data()[0] >> 1) & 0x3f;
    if (type >= 16 && type <= 21) return true;
  }
  return false;
}

// Waits until the window path has delivered `n` pictures or the wait ends.
std::uint32_t wait_for_delivery(std::uint64_t n, const SelftestIo& io) {
  const auto until = io.now() + kDeliveryWait;
  for (;;) {
    const std::uint32_t delivered = SELFTEST_DECODED.load();
    // Zero units return at once; a shortfall returns the count reached at the deadline, and the
    // caller judges it.
    if (delivered >= n || io.now() >= until) return delivered;
    io.sleep(kPoll);
  }
}

}  // namespace

bool is_hevc_stream_path(const std::string& path) {
  const std::string ext = std::filesystem::path(path).extension().string();
  // clip.HEVC passes with its five characters, while clip.265 has four and is taken as H.264.
  if (ext.size() != 5) return false;  // the dot and four characters
  std::string lower;
  for (char c : ext.substr(1)) lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return lower == "h265" || lower == "hevc";
}

Result<void> selftest_decode(const std::string& path, const SelftestIo& given) {
  // Works on a copy, so that unset functions can be filled in with the real clock and sleep.
  SelftestIo io = given;
  if (!io.now) io.now = [] { return std::chrono::steady_clock::now(); };
  if (!io.sleep) io.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  std::ostream& out = io.out ? *io.out : std::cout;

  auto file = read_whole_file(path, kSelftestMaxBytes);
  if (!file) return fail(std::move(file).error().error);
  const bool hevc = is_hevc_stream_path(path);
  const auto* data = reinterpret_cast<const std::uint8_t*>(file->data());
  const auto nals = h264::nal_units(std::span<const std::uint8_t>(data, file->size()));
  const auto units = h264::group_access_units(nals, hevc);
  const std::uint64_t n = units.size();
  std::uint64_t refused = 0;

  if (hevc) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto s = h264::to_hvcc(units[i]);
      const Bytes vps = bytes_of(s.vps), sps = bytes_of(s.sps), pps = bytes_of(s.pps);
      const std::uint8_t* sets[3] = {vps.data, sps.data, pps.data};
      const std::size_t lens[3] = {vps.size, sps.size, pps.size};
      const int status = qs_video_decode_hevc(s.sample.data(), s.sample.size(), sets, lens, is_hevc_irap(units[i]),
                                              static_cast<std::uint32_t>(i * kFrameIdStep));
      // A refused unit is counted and the run goes on, so the summary covers the whole stream.
      if (status != kDecodeSubmitted) ++refused;
      io.sleep(kPacing);
    }
    const std::uint32_t delivered = wait_for_delivery(n, io);
    // Written before the checks, so a failing run reports its numbers too.
    out << fmt::format("H.265 access units {} \u00b7 window path: delivered {}, refused {}\n", n, delivered, refused);
    out.flush();
    if (delivered != n || refused != 0) return fail("the window's decoder did not deliver every frame");
    return {};
  }

  std::int32_t decoded = 0;
  for (const auto& unit : units) {
    const auto s = h264::to_avcc(unit);
    if (s.sample.empty()) continue;
    const Bytes sps = bytes_of(s.sps), pps = bytes_of(s.pps);
    // Keeps only the latest return value, which is compared with n at the end, so the call has to
    // return a running total.
    decoded = static_cast<std::int32_t>(
        qs_selftest_decode(s.sample.data(), s.sample.size(), sps.data, sps.size, pps.data, pps.size));
  }
  // Frame ids run 0, 1500, 3000 and so on, wrapping at 32 bits as media timestamps do.
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto s = h264::to_avcc(units[i]);
    const Bytes sps = bytes_of(s.sps), pps = bytes_of(s.pps);
    const int status = qs_video_decode(s.sample.data(), s.sample.size(), sps.data, sps.size, pps.data, pps.size,
                                       is_h264_idr(units[i]), static_cast<std::uint32_t>(i * kFrameIdStep));
    if (status != kDecodeSubmitted) ++refused;
    io.sleep(kPacing);
  }
  const std::uint32_t delivered = wait_for_delivery(n, io);
  out << fmt::format("access units {} \u00b7 decoded by VideoToolbox {} \u00b7 window path: delivered {}, refused {}\n",
                     n, decoded, delivered, refused);
  out.flush();
  if (decoded < 0 || static_cast<std::uint64_t>(decoded) != n) return fail("not every frame decoded");
  if (delivered != n || refused != 0) return fail("the window's decoder did not deliver every frame");
  return {};
}

}  // namespace qs::viewer::macos
