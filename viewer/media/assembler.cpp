#include "viewer/media/assembler.h"

#include <algorithm>
#include <limits>

namespace qs::viewer {

const char* debug_name(Codec codec) { return codec == Codec::H264 ? "H264" : "H265"; }

std::uint64_t Assembler::extend(std::uint16_t seq) const {
  if (!highest) return std::uint64_t(seq) + (std::uint64_t(1) << 32);
  const std::uint64_t h = *highest;
  const std::uint64_t m = (h & ~std::uint64_t(0xFFFF)) | seq;
  const auto distance = [h](std::uint64_t v) { return v > h ? v - h : h - v; };
  // Of m - 65536, m and m + 65536 the closest to `highest`; the lower on a
  // tie (candidates are visited from low to high).
  std::uint64_t best = m;
  if (m >= 0x10000 && distance(m - 0x10000) <= distance(best)) best = m - 0x10000;
  if (m <= std::numeric_limits<std::uint64_t>::max() - 0x10000 && distance(m + 0x10000) < distance(best))
    best = m + 0x10000;
  return best;
}

void Assembler::erase(PendingIt first, PendingIt last) {
  if (first == last) return;
  markers_.erase(markers_.lower_bound(first->first),
                 last == pending.end() ? markers_.end() : markers_.lower_bound(last->first));
  pending.erase(first, last);
}

void Assembler::reset(std::uint64_t ext) {
  pending.clear();
  markers_.clear();
  next = ext;
  gap_since.reset();
  restart_wait_ = false;
  loss_mark.reset();
  accepted = 0;
  need_key = true;
  ++skipped;
  ++gaps;
}

std::vector<Frame> Assembler::push(std::uint16_t seq, std::uint32_t timestamp, bool marker, SharedBytes payload,
                                   Codec codec, Instant now) {
  ++received;
  const std::uint64_t ext = extend(seq);
  if (highest && ext + kWindow < *highest) return {};  // too old
  // A jump ahead of the highest starts a new stream; so does a packet that
  // would leave more than the window between the unit waiting for release
  // and the newest packet (markers lost: nothing completes or is given up).
  if ((highest && ext > *highest + kWindow) || (next && ext > *next + kWindow)) reset(ext);
  if (next && ext < *next) return {};        // its unit was released or given up
  if (pending.contains(ext)) return {};      // duplicate
  highest = highest ? std::max(*highest, ext) : ext;
  ++accepted;
  if (!next) next = ext;
  pending.emplace(ext, Pending{now, std::move(payload), timestamp, marker, codec});
  if (marker) markers_.insert(ext);
  return release(now);
}

std::optional<std::uint64_t> Assembler::complete_unit_end() const {
  // The unit can only end at the first marker at or after `next`.
  const auto marker = markers_.lower_bound(*next);
  if (marker == markers_.end()) return std::nullopt;
  auto it = pending.find(*next);
  if (it == pending.end() || pending.size() < *marker - *next + 1) return std::nullopt;
  const std::uint32_t ts = it->second.timestamp;
  for (std::uint64_t expected = *next; it != pending.end() && it->first == expected; ++it, ++expected) {
    if (it->second.timestamp != ts) return std::nullopt;
    if (it->second.marker) return it->first;
  }
  return std::nullopt;
}

bool Assembler::should_wait_longer(Instant now) {
  const auto at_next = pending.find(*next);
  const auto later_end = std::ranges::find_if(markers_, [&](std::uint64_t seq) {
    return at_next == pending.end() || pending.at(seq).timestamp != at_next->second.timestamp;
  });
  if (later_end == markers_.end()) return true;
  // The gap has been open since the later unit ended, which may be long
  // before this call when earlier gaps kept it waiting: timing it from now
  // would add a whole wait per broken unit in a row, and under steady loss
  // the delay would grow without end.
  if (!gap_since) gap_since = restart_wait_ ? now : std::min(now, pending.at(*later_end).arrival);
  restart_wait_ = false;
  return now - *gap_since < gap_wait;
}

void Assembler::give_up_gap() {
  ++skipped;
  ++gaps;
  need_key = true;
  gap_since.reset();
  const auto at_next = pending.find(*next);
  const Pending* previous = nullptr;
  std::uint64_t previous_seq = 0;
  for (auto it = pending.upper_bound(*next); it != pending.end(); ++it) {
    const auto& [k, packet] = *it;
    bool resume = false;
    if (at_next != pending.end() && packet.timestamp == at_next->second.timestamp) {
      resume = false;
    } else if (previous && k == previous_seq + 1) {
      resume = previous->marker || previous->timestamp != packet.timestamp;
    } else {
      resume = begins_nal_unit(packet.codec, packet.payload);
    }
    if (resume) {
      erase(pending.begin(), it);
      next = k;
      return;
    }
    previous = &packet;
    previous_seq = k;
  }
}

std::optional<Frame> Assembler::take_unit(std::uint64_t end, Instant now) {
  gap_since.reset();
  restart_wait_ = false;
  const auto first = pending.find(*next);
  const auto last = std::next(pending.find(end));
  Frame f;
  f.timestamp = first->second.timestamp;
  f.codec = first->second.codec;
  Instant earliest = first->second.arrival;
  std::vector<const SharedBytes*> payloads;
  payloads.reserve(std::size_t(end - *next + 1));
  for (auto it = first; it != last; ++it) {
    payloads.push_back(&it->second.payload);
    earliest = std::min(earliest, it->second.arrival);
  }
  f.nals = depacketize(f.codec, payloads);
  erase(first, last);
  next = end + 1;
  if (f.nals.empty()) return std::nullopt;
  f.key = holds_key_picture(f.codec, f.nals);
  if (need_key && !f.key) {
    ++skipped;
    return std::nullopt;
  }
  need_key = false;
  assembly_ms += std::chrono::duration<double, std::milli>(now - earliest).count();
  ++released;
  f.released_at = now;
  return f;
}

std::vector<Frame> Assembler::release(Instant now) {
  std::vector<Frame> out;
  if (!next) return out;
  for (;;) {
    if (const auto end = complete_unit_end()) {
      if (auto f = take_unit(*end, now)) out.push_back(std::move(*f));
      continue;
    }
    if (should_wait_longer(now)) return out;
    const std::uint64_t before = *next;
    give_up_gap();
    if (*next == before) {  // no resume point: a new wait starts at the next release
      restart_wait_ = true;
      return out;
    }
  }
}

}  // namespace qs::viewer
