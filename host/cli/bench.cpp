/*
 * Measures how fast this machine captures and encodes its screen. bench() runs three steps in
 * order: set_up() starts the source, the sound half and the encoder, measure() moves pictures from
 * the source into the encoder until the deadline, and report() turns the counts into printed
 * rates. BenchRig owns the running source and encoder between the steps, and BenchCounts carries
 * the totals and the last picture from the measurement to the report, which saves that picture
 * when asked.
 */
#include "host/cli/bench.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "host/capture/display_list.h"
#include "host/capture/png.h"
#include "host/capture/screen_capture.h"
#include "host/cli/bench_audio.h"
#include "base/files.h"
#include "protocol/monitor.h"

namespace qs::host::cli {
namespace {

using Clock_ = std::chrono::steady_clock;

std::string codec_word(const encode::VideoEncoder& e) { return e.is_hevc() ? "H.265" : "H.264"; }

// Gives 0 for a zero duration, so that `--seconds 0` prints zero rates instead of dividing by
// zero.
double rate(double value, double divisor) { return divisor > 0 ? value / divisor : 0.0; }

}  // namespace

// Compares before adding, since a large count would overflow the clock's range. The room left is
// rounded down to whole seconds: with 10.5 s left it is 10, so 9 is added and 10 already gives
// Instant::max().
Instant deadline_after(Instant start, std::uint64_t seconds) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - start).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return Instant::max();
  return start + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

namespace {

// The picture file as any file the user names for output: created or
// truncated with 0666 less the umask, so the system's own error tells why it
// cannot be. A write cut short leaves no partial picture behind: the file
// this call created or truncated is removed again.
Result<void> write_picture_file(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail(Error(errno_text(errno)).context(fmt::format("cannot create {}", path)));
  auto written = write_all(fd.get(), bytes);
  if (written) return {};
  struct stat opened {}, named {};
  // Unlinks only while the path still names the very file opened above, compared by device and
  // inode. lstat does not follow links, so a symbolic link at the path stays, and so does a device
  // such as /dev/null, which is not a regular file.
  if (::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode) && ::lstat(path.c_str(), &named) == 0 &&
      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
    ::unlink(path.c_str());
  }
  return fail(std::move(written).error().context(fmt::format("could not write {}", path)));
}

}  // namespace

// Shrinks the picture by averaging blocks of f × f pixels and writes the result as a PNG. Columns
// and rows that do not fill a whole block at the right and bottom edges are dropped.
Result<capture::PixelSize> save_bench_picture(const capture::CapturedFrame& frame, const std::string& path) {
  auto bgra = capture::pixel_buffer_to_bgra(frame);
  if (!bgra || !*bgra) return fail("the picture could not be read");
  // 64-bit, so that the products of width, height and pixel size below do not wrap at 32 bits.
  const std::uint64_t w = frame.width, h = frame.height;
  if ((*bgra)->size() < w * h * 4) return fail("short picture");
  // The width divided by 1600, rounded up: 1600 gives 1, 1601 gives 3200 / 1600 = 2, and 3840
  // gives 3, for a picture 1280 wide. The lower bound of 1 keeps a zero width from making the next
  // line divide by zero.
  const std::uint64_t f = std::max<std::uint64_t>((w + 1599) / 1600, 1);
  const std::uint64_t ow = w / f, oh = h / f;
  std::vector<std::uint8_t> rgba(ow * oh * 4);
  const std::uint8_t* src = (*bgra)->data();
  for (std::uint64_t y = 0; y < oh; ++y) {
    for (std::uint64_t x = 0; x < ow; ++x) {
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::uint64_t dy = 0; dy < f; ++dy) {
        // Rows in the copy follow each other without padding, w × 4 bytes apart, so the frame's
        // own row stride plays no part here.
        const std::uint8_t* row = src + ((y * f + dy) * w + x * f) * 4;
        for (std::uint64_t dx = 0; dx < f; ++dx) {
          for (int k = 0; k < 3; ++k) sum[k] += row[dx * 4 + k];
        }
      }
      std::uint8_t* o = &rgba[(y * ow + x) * 4];
      // The sums are in the source's order of blue, green, red, and the PNG takes red first, so
      // the outer two swap places. Alpha is set to opaque whatever the source held.
      o[0] = static_cast<std::uint8_t>(sum[2] / (f * f));
      o[1] = static_cast<std::uint8_t>(sum[1] / (f * f));
      o[2] = static_cast<std::uint8_t>(sum[0] / (f * f));
      o[3] = 255;
    }
  }
  // Reached when the picture is lower than the factor: 3200x1 gives f = 2 and a height of 1 / 2 =
  // 0.
  if (ow == 0 || oh == 0) return fail("the picture is empty");
  auto png = QS_TRY(capture::encode_png(static_cast<std::uint32_t>(ow), static_cast<std::uint32_t>(oh), rgba.data()));
  QS_TRY(write_picture_file(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size())));
  return capture::PixelSize{static_cast<std::uint32_t>(ow), static_cast<std::uint32_t>(oh)};
}

BenchEnv default_bench_env() {
  BenchEnv env;
  env.console = &process_console();
  env.capture = capture::process_context();
  env.backends = encode::default_backends();
  env.audio = system_bench_audio(audio::process_audio_context());
  return env;
}

namespace {

// What the set-up leaves to the measurement and the report.
struct BenchRig {
  std::unique_ptr<capture::ScreenSource> source;
  encode::EncoderBox encoder;
  bool audio = false;  // the sound half is measuring
};

// What the measurement counted.
struct BenchCounts {
  // captured counts the pictures taken from the source, encoded the frames the encoder gave back.
  // They need not agree: an encoder may hold a picture for a while, and steady mode can encode one
  // picture several times.
  std::uint64_t captured = 0, encoded = 0, bytes = 0;
  Duration total{}, worst{};
  // The last picture handed to the encoder, kept for the PNG.
  std::optional<capture::CapturedFrame> last;
};

// Set-up: lists the displays, starts capturing the chosen one and the sound
// half, and chooses the encoder a session would.
Result<BenchRig> set_up(const CliCommand::Bench& o, std::uint32_t display, local::EncoderPreference preference,
                        BenchEnv& env) {
  Console& out = *env.console;
  // A failed listing prints nothing and does not stop the benchmark; only the capture below has to
  // succeed.
  if (auto displays = capture::list_displays(env.capture)) {
    for (const auto& d : *displays) {
      out.out(fmt::format("display {}: {} {}x{} at ({}, {}){}\n", d.index, d.name, d.width, d.height, d.x, d.y,
                          d.primary ? ", primary" : ""));
    }
  }
  // Settled before the capture starts, because the request must say whether pictures are meant for
  // a hardware encoder, while the encoder itself can be chosen only once the stream size is known.
  const bool packed = preference == local::EncoderPreference::Software || env.backends.software_forced;
  capture::CaptureRequest request;
  request.target = capture::CaptureTarget::by_index(display);
  request.fps = o.fps;
  request.max_height = o.max_height;
  request.shows_cursor = true;
  request.hardware = !packed;
  BenchRig rig;
  rig.source = QS_TRY(capture::start_screen_capture(env.capture, request));
  const capture::PixelSize src = rig.source->source_size(), size = rig.source->size();
  out.out(fmt::format("{}: source {}x{}, stream {}x{}\n",
                      display == protocol::kAllDisplays ? std::string("all displays") : fmt::format("display {}", display),
                      src.width, src.height, size.width, size.height));

  // An empty std::function throws when called, so an environment without a sound half is caught by
  // the first test.
  rig.audio = env.audio.start && env.audio.start(o.seconds);
  rig.encoder = QS_TRY(encode::choose_encoder({size.width, size.height, o.fps, o.bitrate}, preference, o.hevc,
                                              env.backends));
  out.out(fmt::format("capturing {}x{}, target {} fps, {} kbit/s, encoder {} ({})\n", size.width, size.height, o.fps,
                      o.bitrate, rig.encoder->name(), codec_word(*rig.encoder)));
  return rig;
}

// Measurement: for the given seconds, takes every new picture (or, steady,
// one per frame interval), encodes it and counts frames, bytes and encode
// times; an encoder failure ends it unless the preference is automatic.
Result<BenchCounts> measure(const CliCommand::Bench& o, local::EncoderPreference preference, BenchRig& rig, BenchEnv& env) {
  Clock& clock = env.capture.time();
  const Instant start = clock.now();
  const Instant deadline = deadline_after(start, o.seconds);
  // The time between frames at the target rate, about 16.67 ms at 60 fps. A rate of 0 counts as 1,
  // which keeps the division defined.
  const auto interval =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / std::max<std::uint32_t>(o.fps, 1)));
  Instant next_due = start;
  bool keyframe = true;
  BenchCounts n;
  capture::FrameReader frames = rig.source->subscribe();

  // Adds one encoded frame to the totals. Its time runs from the submission the encoder noted, as
  // the output may belong to a picture from an earlier pass; without that mark it runs from the
  // start of this pass. A negative time counts as zero.
  auto count = [&](const encode::EncodedFrame& f, Instant pass_start) {
    ++n.encoded;
    n.bytes += f.data.size();
    const Instant now = clock.now();
    Duration t = now - f.submitted_at.value_or(pass_start);
    if (t.count() < 0) t = Duration{};
    n.total += t;
    n.worst = std::max(n.worst, t);
  };

  // Waits at most 1 ms for a picture in each pass, so that the deadline, the steady schedule and
  // pending encoder output are looked at even while the desktop is still.
  while (clock.now() < deadline) {
    const Instant pass_start = clock.now();
    std::optional<capture::CapturedFrame> fresh;
    const auto waited = frames.wait_for(std::chrono::milliseconds(1));
    // A source that ends early does not fail the benchmark; what was counted so far is reported.
    if (waited == capture::FrameReader::Wait::closed) break;
    if (waited == capture::FrameReader::Wait::changed) {
      fresh = frames.borrow_and_update();
      if (fresh) ++n.captured;
    }
    std::optional<capture::CapturedFrame> picture;
    bool due = false;
    if (!o.steady) {
      picture = std::move(fresh);
    } else if (clock.now() >= next_due) {
      // Takes the current picture whether or not it is new, so a still desktop gives the encoder
      // the same one again.
      picture = frames.borrow_and_update();
      due = true;
    }
    if (picture) {
      if (due) {
        next_due += interval;
        // A late pass moves the schedule to now instead of catching up with a burst. With a 10 ms
        // interval, a frame due at 100 ms but reached at 125 ms makes the next one due at 125 ms,
        // not 110 ms.
        if (next_due <= clock.now()) next_due = clock.now();
      }
      auto result = rig.encoder->encode(*picture, keyframe);
      keyframe = false;
      // Ends the measurement with every preference; the automatic recovery below covers only a
      // failing poll().
      if (!result) return fail(std::move(result).error());
      n.last = std::move(picture);
      // Success without a frame means that no output is ready yet; a later encode() or poll() may
      // deliver it.
      if (*result) count(**result, pass_start);
    } else {
      auto polled = rig.encoder->poll();
      if (polled && *polled) {
        count(**polled, pass_start);
      } else if (!polled) {
        if (preference != local::EncoderPreference::Auto) return fail(std::move(polled).error());
        QS_WARN("quillstone_host", "benchmark encoder recovery: {}", polled.error().to_string());
        // Makes the next picture a keyframe, so that the stream can go on without the frames from
        // before the failure.
        keyframe = true;
      }
    }
  }
  return n;
}

// Report: saves the last picture when asked, stops capturing, and prints the
// rates per second of the requested duration, the encode times and the
// sound half's result.
Result<void> report(const CliCommand::Bench& o, BenchRig& rig, BenchCounts& n, BenchEnv& env) {
  Console& out = *env.console;
  // The requested duration, not the time that passed: a source that closed early shows lower
  // rates.
  const double divisor = static_cast<double>(o.seconds);
  if (o.png && n.last) {
    auto saved = save_bench_picture(*n.last, *o.png);
    if (saved) {
      out.out(fmt::format("picture saved: {} ({}x{})\n", *o.png, saved->width, saved->height));
    } else {
      out.out(fmt::format("picture not saved: {}\n", saved.error().to_string()));
    }
  }
  // Lets go of the picture before the source it came from, and stops the capture before the
  // possible wait for the sound half below.
  n.last.reset();
  rig.source.reset();
  out.out(fmt::format("active encoder: {} ({})\n", rig.encoder->name(), codec_word(*rig.encoder)));
  out.out(fmt::format("captured {:.1f} fps, encoded {:.1f} fps\n", rate(static_cast<double>(n.captured), divisor),
                      rate(static_cast<double>(n.encoded), divisor)));
  if (n.encoded > 0) {
    const double avg_ms = std::chrono::duration<double, std::milli>(n.total).count() / static_cast<double>(n.encoded);
    const double worst_ms = std::chrono::duration<double, std::milli>(n.worst).count();
    // Bytes to megabits per second: 12,500,000 bytes over 5 s are 100,000,000 bits, so 20.0
    // Mbit/s.
    out.out(fmt::format("encode time avg {:.2f} ms, worst {:.2f} ms, output {:.1f} Mbit/s\n", avg_ms, worst_ms,
                        rate(static_cast<double>(n.bytes) * 8, divisor) / 1'000'000));
  }
  if (rig.audio) {
    // A measurement that ended without a result fails the command; one that
    // ended with its own failure is reported on the sound line.
    auto r = QS_TRY(env.audio.join());
    if (r) {
      out.out(fmt::format("audio: {:.1f} Opus packets/s, {:.1f} kbit/s\n", rate(static_cast<double>(r->first), divisor),
                          rate(static_cast<double>(r->second) * 8, divisor) / 1000));
    } else {
      out.out(fmt::format("audio: failed ({})\n", r.error().to_string()));
    }
  } else {
    out.out("audio: no system audio source on this platform\n");
  }
  return {};
}

}  // namespace

// A failure in one step ends the command there, so rates are printed only for a completed
// measurement.
Result<void> bench(const CliCommand::Bench& o, std::uint32_t display, local::EncoderPreference preference, BenchEnv& env) {
  BenchRig rig = QS_TRY(set_up(o, display, preference, env));
  BenchCounts counts = QS_TRY(measure(o, preference, rig, env));
  return report(o, rig, counts, env);
}

}  // namespace qs::host::cli
