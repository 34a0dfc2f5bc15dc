// The RTP reorder buffer of one video stream, and the H.264/H.265 access
// units it releases. A plain value on the caller's clock: no threads, no
// timers; every call passes the current instant.
//
//   push(packet) ── extend seq ──> pending (ordered by extended seq)
//                                    │ release(now)
//                                    v
//   next ─> [seq][seq+1]...[marker]  complete, same timestamp: depacketise,
//                                    release when a key frame was seen
//   next ─> [seq][ hole ]...[marker of a later unit]
//                                    wait `gap_wait` from the arrival of
//                                    the first later marker, then give up:
//                                    skip to the next packet that starts a
//                                    unit and wait for a key frame
//
// Sequence numbers are extended to 64 bits around the highest one accepted
// (the first packet gets seq + 2^32, so the extension never goes below 0).
// A packet more than 4096 behind the highest is too old; one more than 4096
// ahead, or one more than 4096 ahead of the next unit to release, resets the
// assembler: pending packets are dropped and a new stream starts at that
// packet. The second bound keeps the pending packets bounded when markers
// never arrive (a faulty sender), since no unit then completes and no gap
// is ever given up.
//
// Depacketising (H.264 RFC 6184 mode 1; H.265 RFC 7798 without DONL):
//   H.264: type 1-23 one NAL unit | 24 STAP-A ([size:16][NAL])+ | 28 FU-A
//   H.265: type 0-47 one NAL unit | 48 AP ([size:16][NAL])+     | 49 FU
// Single and aggregated NAL units are slices of the payload; only units
// rebuilt from fragments are copied. Malformed payloads shorten or empty a
// unit; nothing is reported as an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/clock.h"
#include "viewer/media/frame.h"
#include "viewer/media/shared_bytes.h"

namespace qs::viewer {

class Assembler {
 public:
  // The distance in sequence numbers beyond which a packet is too old, or
  // starts a new stream.
  static constexpr std::uint64_t kWindow = 4096;
  static constexpr Duration kDefaultGapWait = std::chrono::milliseconds(40);

  // One stored packet.
  struct Pending {
    Instant arrival{};
    SharedBytes payload;
    std::uint32_t timestamp = 0;
    bool marker = false;
    Codec codec = Codec::H264;
  };

  // Stores the packet and, when it was stored, returns what `release(now)`
  // releases. Too old, already released and duplicate packets are dropped
  // (nothing released then).
  std::vector<Frame> push(std::uint16_t seq, std::uint32_t timestamp, bool marker, SharedBytes payload, Codec codec,
                          Instant now);
  // The complete access units, in order, giving up on gaps whose wait ran
  // out; called by `push` and by the owner's periodic tick.
  std::vector<Frame> release(Instant now);

  // Extended sequence number of the first packet of the next unit to release.
  std::optional<std::uint64_t> next;
  // The highest extended sequence number accepted.
  std::optional<std::uint64_t> highest;
  // Kept for the owner's loss estimate: cleared on a reset; `accepted` gains
  // one for every stored packet.
  std::optional<std::uint64_t> loss_mark;
  std::uint64_t accepted = 0;
  // How long a gap may stay open once a later unit has ended (owner-set).
  Duration gap_wait = kDefaultGapWait;
  // When the current wait began: when the later unit's marker arrived (a
  // gap behind earlier gaps has been open since then), or the release that
  // started the wait after a give-up found nowhere to resume.
  std::optional<Instant> gap_since;
  // The stored packets; read-only for the owner (the assembler keeps an
  // index of their markers beside them).
  std::map<std::uint64_t, Pending> pending;

  // Statistics: push calls; frames released; units skipped while waiting for
  // a key frame plus gaps given up plus resets; gaps given up plus resets;
  // summed milliseconds from a released unit's first arrival to its release.
  std::uint64_t received = 0;
  std::uint64_t released = 0;
  std::uint64_t skipped = 0;
  std::uint64_t gaps = 0;
  double assembly_ms = 0;
  // While set, only key frames are released (set at start, on a reset and
  // when a gap is given up).
  bool need_key = true;

 private:
  // The extended numbers of the pending packets that carry the marker, so
  // that a push finds whether any unit can end without a walk over all.
  std::set<std::uint64_t> markers_;
  // A give-up found no place to resume: the next wait is timed from the
  // release that starts it, not from when the later unit ended.
  bool restart_wait_ = false;

  using PendingIt = std::map<std::uint64_t, Pending>::iterator;
  void erase(PendingIt first, PendingIt last);
  std::uint64_t extend(std::uint16_t seq) const;
  void reset(std::uint64_t ext);
  // The marker packet ending the unit at `next`, when the unit is complete.
  std::optional<std::uint64_t> complete_unit_end() const;
  bool should_wait_longer(Instant now);
  void give_up_gap();
  // Takes the unit from `next` to `end` out of `pending`; a frame when it
  // may be released.
  std::optional<Frame> take_unit(std::uint64_t end, Instant now);
};

// The NAL units of one access unit's payloads, in order (an unfinished
// fragmented unit is dropped).
std::vector<SharedBytes> depacketize(Codec codec, const std::vector<const SharedBytes*>& payloads);
// Some NAL unit is an IDR (H.264) or IRAP (H.265) picture.
bool holds_key_picture(Codec codec, const std::vector<SharedBytes>& nals);
// The payload starts a NAL unit: a whole or aggregated unit, or a first
// fragment.
bool begins_nal_unit(Codec codec, const SharedBytes& payload);

}  // namespace qs::viewer
