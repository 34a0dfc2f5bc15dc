/*
 * Turns recorded packet arrivals into transport-wide feedback packets. Arrivals are filed in
 * pending_ under an unwrapped sequence number, so the map stays in sequence order when the 16-bit
 * number wraps. build() walks that map once, writes arrivals as 250 us deltas, has
 * encode_status_chunks pack the received/missing pattern, and empties the map; highest_ and
 * feedback_count_ carry over to the next call.
 */
#include "transport/rtp/twcc.h"

#include <algorithm>

namespace qs::rtp {

using rtcp::StatusSymbol;

std::vector<rtcp::PacketStatusChunk> encode_status_chunks(const std::vector<StatusSymbol>& symbols) {
  std::vector<rtcp::PacketStatusChunk> out;
  size_t i = 0;
  const size_t n = symbols.size();
  while (i < n) {
    size_t run = 1;
    while (i + run < n && symbols[i + run] == symbols[i] && run < 0x1FFF) ++run;
    // A short run at the very end also takes a run-length chunk, which needs no padding.
    if (run >= 7 || i + run == n) {
      out.emplace_back(rtcp::RunLengthChunk{symbols[i], uint16_t(run)});
      i += run;
      continue;
    }
    bool one_bit = true;
    for (size_t k = i; k < std::min(n, i + 14); ++k)
      if (symbols[k] != StatusSymbol::NotReceived && symbols[k] != StatusSymbol::SmallDelta) one_bit = false;
    rtcp::StatusVectorChunk v;
    v.two_bit = !one_bit;
    const size_t width = one_bit ? 14 : 7;
    for (size_t k = 0; k < width; ++k) v.symbols.push_back(i + k < n ? symbols[i + k] : StatusSymbol::NotReceived);
    out.emplace_back(std::move(v));
    i += width;
  }
  return out;
}

void TwccRecorder::record(uint32_t media_ssrc, uint16_t sequence, int64_t arrival_us) {
  int64_t unwrapped;
  if (!highest_) {
    // Starting one cycle up leaves room below for packets older than the first.
    unwrapped = int64_t(sequence) + 65536;
  } else {
    // The signed difference picks the nearer direction: after 65535 (unwrapped 131071), number 2
    // gives +3 and becomes 131074.
    const int16_t diff = int16_t(uint16_t(sequence - uint16_t(*highest_)));
    unwrapped = std::max<int64_t>(0, *highest_ + diff);
  }
  if (!highest_ || unwrapped > *highest_) highest_ = unwrapped;
  media_ssrc_ = media_ssrc;
  pending_.emplace(unwrapped, arrival_us);  // a duplicate keeps its first arrival
}

std::vector<rtcp::TransportCcFeedback> TwccRecorder::build() {
  std::vector<rtcp::TransportCcFeedback> out;
  auto it = pending_.begin();
  while (it != pending_.end()) {
    rtcp::TransportCcFeedback f;
    f.sender_ssrc = sender_ssrc_;
    f.media_ssrc = media_ssrc_;
    f.base_sequence = uint16_t(it->first);
    f.feedback_count = feedback_count_++;
    // Reference time: the first arrival rounded down to 64 ms.
    const int64_t ref = it->second >= 0 ? it->second / 64000 : (it->second - 63999) / 64000;
    f.reference_time = uint32_t(ref) & 0xFFFFFF;
    int64_t last = ref * 64000;
    int64_t next_seq = it->first;
    std::vector<StatusSymbol> symbols;
    size_t received = 0;
    while (it != pending_.end() && received < max_received_) {
      // An arrival at 130000 has ref 2 and delta (130000 - 128000) / 250 = 8. The rounding
      // remainder carries into the next delta.
      const int64_t delta_units = (it->second - last) / 250;
      // The next packet takes a fresh reference, from which its first delta is at most 63999 / 250
      // = 255.
      if (delta_units < INT16_MIN || delta_units > INT16_MAX) break;
      if (it->first - next_seq + int64_t(symbols.size()) > 0xFFFF) break;
      for (; next_seq < it->first; ++next_seq) symbols.push_back(StatusSymbol::NotReceived);
      symbols.push_back(delta_units >= 0 && delta_units <= 255 ? StatusSymbol::SmallDelta : StatusSymbol::LargeDelta);
      f.deltas.push_back(int16_t(delta_units));
      last += delta_units * 250;
      ++next_seq;
      ++received;
      ++it;
    }
    f.status_count = uint16_t(symbols.size());
    f.chunks = encode_status_chunks(symbols);
    out.push_back(std::move(f));
  }
  pending_.clear();
  return out;
}

}  // namespace qs::rtp
