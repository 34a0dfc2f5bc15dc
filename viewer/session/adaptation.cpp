/*
 * Turns each second's loss, round trip, received bitrate and frame rate into a target bitrate and
 * a picture height, and sends a quality message when either has to change. Adaptation::second
 * refreshes the ceiling, classifies the second and moves the target, then gives the result to
 * AutoResolution::sample, whose step changes height and ceiling together. Runs, holds and
 * cooldowns count calls rather than time, so the code relies on one call a second. MinuteReport
 * keeps its own sums and only logs them.
 */
#include "viewer/session/adaptation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/numbers.h"

namespace qs::viewer {

namespace {

constexpr const char* kTarget = "quillstone_client::session";

using u64 = std::uint64_t;

std::uint32_t clamp_u32(u64 v) { return v > kUnknownCell ? kUnknownCell : static_cast<std::uint32_t>(v); }

}  // namespace

namespace rate {

// Interpolates linearly between the two rungs around the height; heights beyond either end take
// that end's bitrate. The result is then scaled by frame rate: 10,000 kbit/s becomes 6,000 at 30
// fps and 15,000 at 120.
std::uint32_t bitrate_for_height(std::uint32_t height, std::uint32_t fps) {
  double kbps = 0;
  if (height <= kBitrateLadder.front()[0]) {
    kbps = kBitrateLadder.front()[1];
  } else if (height > kBitrateLadder.back()[0]) {
    kbps = kBitrateLadder.back()[1];
  } else {
    for (std::size_t i = 1; i < kBitrateLadder.size(); ++i) {
      const auto [high_h, high_k] = kBitrateLadder[i];
      if (height > high_h) continue;
      const auto [low_h, low_k] = kBitrateLadder[i - 1];
      kbps = low_k + double(height - low_h) * double(high_k - low_k) / double(high_h - low_h);
      break;
    }
  }
  const double factor = fps < 31 ? 0.6 : fps <= 60 ? 1.0 : fps <= 90 ? 1.25 : 1.5;
  return std::min(round_saturating<std::uint32_t>(kbps * factor), kMaxCeiling);
}

std::uint32_t start_bitrate(std::uint32_t ceiling) {
  // The order of the limits matters: the ceiling is applied after the 10,000 minimum, so it wins.
  // A ceiling of 6,000 starts at 6,000, 12,000 at 10,000 and 60,000 at 25,000.
  u64 t = u64{ceiling} * 2 / 3;
  t = std::max<u64>(t, 10000);
  t = std::min<u64>(t, ceiling);
  return static_cast<std::uint32_t>(std::min<u64>(t, 25000));
}

std::optional<Step> AutoResolution::sample(const Sample& s) {
  const u64 target = s.target;
  const u64 ceiling = s.ceiling;
  const u64 transport = s.host_transport_kbps;

  // Signals of this second.
  const bool pressure = target * 10 < ceiling * 9 || transport * 10 < ceiling * 9 || s.congested;
  const bool low_path = pressure && transport * 100 < ceiling * 55;
  const bool cut_below = s.held && s.held_at < s.ceiling;
  const bool target_low = target * 100 < ceiling * 55;
  bool down = false;
  if (pressure) {
    // A low target votes for a step down only together with congestion or an earlier cut, so one
    // that is merely still climbing costs no height. A low transport figure is enough by itself.
    down = (s.congested || cut_below) ? (target_low || low_path) : low_path;
  } else {
    down = cut_below && target_low;
  }
  const bool clear = !pressure && s.loss < 0.005;
  // With a ceiling of 10,000 this means a bad second at 3,500 or less. It skips both the cooldown
  // and the six-second run below.
  const bool starved = s.bad && target <= std::max<u64>(ceiling * 35 / 100, 1500);
  const bool encode_known = s.host_encode_tenths != kUnknownCell;
  const double encode_ms = encode_known ? s.host_encode_tenths / 10.0 : 0.0;
  // The frame rate is under four fifths of what was wanted while encoding fills over 850 ms of
  // each second: 40 fps of a wanted 60 at 22 ms is 880 ms.
  const bool encoder_bound = s.fps >= 10 && u64{s.fps} * 5 < u64{std::max<std::uint32_t>(s.wanted_fps, 1)} * 4 &&
                             encode_known && double(s.fps) * encode_ms > 850.0;

  // A step up on trial is accepted after 60 s.
  bool on_trial = false;
  if (trial) {
    // Counted ahead of the cooldown return, so a trial ages during the cooldown too.
    ++trial_seconds;
    if (trial_seconds >= 60) {
      trial = false;
      wait = 30;
    } else {
      on_trial = true;
    }
  }

  // Samples in the cooldown return before the runs are updated, so they count neither for nor
  // against the next step.
  if (cooldown > 0 && !starved) {
    --cooldown;
    return std::nullopt;
  }
  cooldown = 0;
  up_run = clear && !encoder_bound ? up_run + 1 : 0;
  down_run = down || starved ? down_run + 1 : 0;
  encoder_run = encoder_bound ? encoder_run + 1 : 0;

  // An encoder cap excludes the height that overloaded the host and everything above it: capped at
  // 1080, the cap is 1079.
  const std::uint32_t cap = capped ? std::min(capped_height > 0 ? capped_height - 1 : 0, s.limit_h) : s.limit_h;
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t h : kHeightLadder) {
    if (h < cap) candidates.push_back(h);
  }
  // The limit need not be a rung of the ladder, but it is a candidate only while no encoder cap
  // lies below it.
  if (cap == s.limit_h) candidates.push_back(s.limit_h);

  std::optional<std::uint32_t> next;
  if (down_run >= 6 || encoder_run >= 10 || starved) {
    for (std::uint32_t h : candidates) {
      if (h < s.current) next = h;  // ascending: the last one below is the largest
    }
    // Already at the lowest candidate. The runs are kept, so the next sample that still qualifies
    // looks again.
    if (!next) {
      trial = false;
      return std::nullopt;
    }
    if (encoder_run >= 10) {
      // An earlier, lower cap is kept; a cap is never raised here.
      capped_height = capped && capped_height < s.current ? capped_height : s.current;
      capped = true;
    } else if (on_trial && trial_seconds < 40) {
      // A step up that fails within 40 s doubles the clear time needed before the next one, from
      // 30 to 60 to 120 s. Surviving the trial sets it back to 30.
      wait = std::min<std::uint32_t>(wait * 2, 120);
    }
    trial = false;
  } else if (up_run >= wait) {
    for (std::uint32_t h : candidates) {
      if (h > s.current) {
        next = h;
        break;
      }
    }
    // up_run is kept, so a limit raised later can be used without waiting for a whole new run.
    if (!next) return std::nullopt;
    trial = true;
    trial_seconds = 0;
  } else {
    return std::nullopt;
  }

  up_run = down_run = encoder_run = 0;
  cooldown = 2;

  Step step{*next, {}};
  if (*next > s.current) {
    step.reason = "path healthy";
    return step;
  }
  // The reasons describe the current sample, not the whole run that led to the step.
  std::vector<std::string> why;
  if (s.loss >= 0.005) why.push_back(fmt::format("loss {:.1f} %", s.loss * 100));
  if (s.rtt_ms && s.congested) why.push_back(fmt::format("RTT {:.0f} ms", *s.rtt_ms));
  if (encoder_bound) why.push_back(fmt::format("host encode {:.0f} ms", encode_ms));
  if (low_path) why.push_back(fmt::format("the host measured the path at {} kbit/s", s.host_transport_kbps));
  if (why.empty() && cut_below) why.push_back("held below an earlier cut");
  step.reason = fmt::format("{}", fmt::join(why, ", "));
  return step;
}

}  // namespace rate

// min_rtt starts at infinity so that the first measured round trip becomes the minimum.
Adaptation::Adaptation(Options options_in, std::uint32_t first_bitrate, Links links)
    : options(std::move(options_in)),
      min_rtt(std::numeric_limits<double>::infinity()),
      ceiling(first_bitrate),
      control(std::move(links.control)),
      fec_recovered(std::move(links.fec_recovered)),
      height_cell(std::move(links.height_cell)),
      bitrate_cell(std::move(links.bitrate_cell)),
      quality(std::move(links.quality)) {
  target = rate::start_bitrate(first_bitrate);
}

Adaptation Adaptation::for_session(const Controller& controller, const session::Cells& cells,
                                   std::uint32_t first_bitrate) {
  return Adaptation(controller.options, first_bitrate,
                    Links{controller.control, cells.fec_recovered, controller.height, controller.bitrate_kbps,
                          controller.quality});
}

std::uint32_t Adaptation::current_height() const {
  // A source height of 0 puts no limit on the cell. Otherwise a cell of 1440 with a 1080 source
  // counts as 1080.
  const std::uint32_t h = height_cell->load();
  const std::uint32_t source = quality->source_height.load();
  return source == 0 ? h : std::min(h, source);
}

namespace {

// The ceiling for a picture height: the ladder at the wanted frame rate, the
// options' and the host's limits and the user's cap, within 500..100,000.
std::uint32_t ceiling_for(std::uint32_t height, const Options& options, const QualityShared& q) {
  u64 c = rate::bitrate_for_height(height, q.fps.load());
  c = std::min<u64>(c, options.max_bitrate_kbps);
  c = std::min<u64>(c, q.host_max_kbps.load());
  c = std::min<u64>(c, q.bandwidth_cap.load());
  // Clamped last, so the minimum holds even when the user's cap is lower.
  c = std::clamp<u64>(c, rate::kMinCeiling, rate::kMaxCeiling);
  return static_cast<std::uint32_t>(c);
}

}  // namespace

// True only when the target had to come down and must be published. A higher ceiling leaves the
// target alone but starts probing and forgets the earlier cut.
bool Adaptation::update_ceiling() {
  const std::uint32_t c = ceiling_for(current_height(), options, *quality);
  if (c > ceiling) {
    probing = true;
    held = false;
  }
  ceiling = c;
  if (target > ceiling) {
    target = ceiling;
    return true;
  }
  return false;
}

void Adaptation::send_quality(std::uint32_t height, std::optional<std::string> reason) {
  bitrate_cell->store(target);
  control.send(protocol::ControlMessage{protocol::control::Quality{
      .max_height = height,
      .max_fps = std::max<std::uint32_t>(quality->fps.load(), 1),
      .max_bitrate_kbps = target,
      .reason = std::move(reason),
  }});
}

void Adaptation::second(std::optional<double> loss, std::optional<double> rtt_ms, std::uint32_t kbps,
                        std::uint32_t fps) {
  // 1. The ceiling, and the share of the target the path is known to carry.
  bool changed = update_ceiling();
  const u64 path_share = std::min<u64>(quality->host_transport_kbps.load(), target);
  // 2.
  if (rtt_ms) min_rtt = std::min(min_rtt, *rtt_ms);
  // 3. Without a loss figure nothing is decided.
  if (!loss) {
    // The runs, the hold and the target stay as they are; a target lowered by the new ceiling is
    // still published at the end.
    congested = false;
    bad = false;
  } else {
    // 4. Classify the second.
    const double l = *loss;
    // The fixed minimums keep short paths from tripping on jitter: with a best round trip of 20 ms
    // the limit is 150 ms, with 80 ms it is 240.
    const bool is_congested = l > 0.02 || (rtt_ms && *rtt_ms > std::max(3 * min_rtt, 150.0));
    const bool is_bad = l > 0.08 || (rtt_ms && *rtt_ms > std::max(4 * min_rtt, 300.0));
    const bool clean = l < 0.005 && !is_congested;
    bad_run = is_bad ? bad_run + 1 : 0;
    clean_run = clean ? clean_run + 1 : 0;
    congested = is_congested;
    bad = is_bad;
    if (is_congested) probing = false;

    bool moved = false;
    if (bad_run >= 2 && target > 1500) {
      // 5. Two bad seconds halve the target and hold it for two seconds.
      held = true;
      // Must be taken before the halving, since later climbs are measured against it. The hold
      // does not block this branch: two more bad seconds halve the target again.
      held_at = target;
      hold = 2;
      bad_run = congested_run = good_run = 0;
      target = std::max<std::uint32_t>(target / 2, 1500);
      moved = true;
    } else if (hold > 0) {
      --hold;
    } else {
      // 6. A bitrate decision.
      congested_run = is_congested ? congested_run + 1 : 0;
      if (!clean) {
        good_run = 0;
      } else if (u64{kbps} * 2 >= path_share) {
        // A clean second with little traffic proves nothing, so it neither extends nor resets the
        // run. With a target of 20,000 and a transport figure of 12,000, at least 6,000 kbit/s
        // must have arrived.
        ++good_run;
      }
      // After a cut from 20,000, probing stops at 18,000, just short of the rate that failed.
      const u64 limit = held ? std::min<u64>(u64{held_at} * 9 / 10, ceiling) : ceiling;
      if (!probing && clean_run >= 5 && target < limit) probing = true;
      if (target >= limit) probing = false;

      u64 next = 0;
      if (congested_run >= 2) {
        // Including the target keeps a cut from turning into a raise. With a ceiling of 20,000 the
        // floor is 7,000: a target of 8,000 drops to 7,000, not 6,400, and one of 5,000 stays.
        const u64 floor = std::min<u64>({target, ceiling, std::max<u64>(2000, u64{ceiling} * 35 / 100)});
        next = std::min<u64>(ceiling, std::max<u64>(u64{target} * 4 / 5, floor));
        if (next < target) {
          held = true;
          held_at = target;
          clean_run = 0;
        }
      } else if (probing && good_run > 0) {
        next = std::min<u64>(u64{target} * 5 / 4, limit);
      } else if (good_run >= 8) {
        // Bounded by the ceiling, not by limit: eight good seconds are what carries the target
        // past an earlier cut.
        next = std::min<u64>(u64{target} * 6 / 5, ceiling);
      } else {
        next = std::min<u64>(target, ceiling);
      }
      if (next != target) {
        if (next >= limit) probing = false;
        // Each move needs fresh evidence: one good second while probing, eight otherwise.
        congested_run = good_run = 0;
        target = clamp_u32(next);
        moved = true;
      }
    }
    // 7.
    if (moved) {
      QS_DEBUG(kTarget, "bitrate {} kbit/s (loss {}, rtt {})", target, optional_float(loss),
               optional_float(rtt_ms));
      changed = true;
    }

    // 8. The automatic resolution, when the path delivered or pushed back.
    if (quality->adaptive_resolution.load() && (u64{kbps} * 2 >= path_share || is_congested)) {
      const std::uint32_t source = quality->source_height.load();
      const std::uint32_t wanted_height = quality->height.load();
      rate::Sample s{
          .current = current_height(),
          .limit_h = source == 0 ? wanted_height : std::min(wanted_height, source),
          .target = target,
          .ceiling = ceiling,
          .held = held,
          .held_at = held_at,
          .congested = is_congested,
          .bad = is_bad,
          .loss = l,
          .rtt_ms = rtt_ms,
          .fps = fps,
          .wanted_fps = quality->fps.load(),
          .host_encode_tenths = quality->host_encode_tenths.load(),
          .host_transport_kbps = quality->host_transport_kbps.load(),
      };
      if (auto step = auto_resolution.sample(s)) {
        QS_INFO(kTarget, "resolution {}p \u2192 {}p ({})", s.current, step->height, step->reason);
        // Computed from the step's height, because current_height() still reads the old cell here.
        const std::uint32_t c = ceiling_for(step->height, options, *quality);
        if (c > ceiling) {
          probing = true;
          held = false;
        }
        ceiling = c;
        if (target > ceiling) target = ceiling;
        // A step to the limit publishes the wanted height, not the source's: with 1440 wanted and
        // a 1080 source it stores 1440, so a source that grows later is not held at 1080.
        const std::uint32_t published = step->height < s.limit_h ? step->height : wanted_height;
        height_cell->store(published);
        send_quality(published, std::move(step->reason));
        // The message just sent already carries the target, so the one below would repeat it.
        return;
      }
    }
  }
  // 9. Publish a changed target.
  if (changed) send_quality(height_cell->load(), std::nullopt);
}

void MinuteReport::second(Instant now, std::uint32_t fps, std::uint32_t kbps, std::optional<double> loss,
                          std::optional<double> rtt_ms, MinuteCounters now_counters, std::uint64_t fec_now) {
  // Counted before the report, so the averages never divide by zero.
  ++count;
  fps_sum += fps;
  kbps_sum += kbps;
  worst_loss = std::max(worst_loss, loss.value_or(0.0));
  worst_rtt = std::max(worst_rtt, rtt_ms.value_or(0.0));
  if (now - started < std::chrono::seconds(60)) return;

  // A counter that went backwards reports 0 instead of wrapping to a huge number.
  auto growth = [](std::uint64_t now_v, std::uint64_t then) { return now_v > then ? now_v - then : 0; };
  QS_INFO(kTarget,
          "video, last minute: {} fps, {} kbit/s, worst loss {:.1f} % a second, {} packets rebuilt by FEC, {} "
          "frames given up, {} dropped, rtt up to {:.1f} ms",
          fps_sum / count, kbps_sum / count, worst_loss * 100, growth(fec_now, fec),
          growth(now_counters.losses, counters.losses), growth(now_counters.frames_dropped, counters.frames_dropped),
          worst_rtt);

  started = now;
  count = 0;
  fps_sum = kbps_sum = 0;
  worst_loss = worst_rtt = 0;
  // The totals become the baseline from which the next minute's growth is taken.
  counters = now_counters;
  fec = fec_now;
}

}  // namespace qs::viewer
