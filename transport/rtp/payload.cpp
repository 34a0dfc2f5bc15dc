/*
 * Cuts encoded H.264, H.265 and Opus units into RTP payloads, rebuilds NAL units from received
 * payloads, and wraps outgoing payloads into packets. On the way out, the input is split into
 * views of single NAL units, which one shared routine sends whole, aggregated or fragmented
 * according to a per-format rule table. On the way in, push() looks at the payload's type and
 * returns the unit, splits an aggregate, or adds to a fragment buffer that lives across calls, so
 * payloads must arrive in order. The packetizer ties a payloader to a running sequence number and
 * timestamp, which it touches after the payloader has succeeded.
 */
#include "transport/rtp/payload.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "base/encoding.h"
#include "transport/rtp/wire.h"

namespace qs::rtp {
namespace {

// Types 24 and 28 are set in payload headers here; the other four are types of the NAL units
// themselves and decide how a unit is treated.
constexpr uint8_t kH264Sps = 7, kH264Pps = 8, kH264Aud = 9, kH264Filler = 12, kStapA = 24, kFuA = 28;
constexpr uint8_t kH265Vps = 32, kH265Sps = 33, kH265Pps = 34, kH265Aud = 35, kH265Filler = 38, kH265Ap = 48,
                  kH265Fu = 49;

// The type sits in bits 1 to 6 of the first byte, so 0x40 gives 32 (VPS). The unit must not be
// empty.
uint8_t h265_type(std::span<const uint8_t> nal) { return (nal[0] >> 1) & 0x3F; }

// The spans returned point into `data`, so that buffer must outlive them.
error::Result<std::vector<std::span<const uint8_t>>> split(NalFormat format, std::span<const uint8_t> data) {
  if (format == NalFormat::AnnexB) return split_annex_b(data);
  return split_length_prefixed(data, 4);
}

// Fragments `body` (the NAL unit after its header) into payloads that each
// start with `head` (the fragmentation header without its S/E bits in the
// last byte) and fit `max_size`, appended to `out`; each payload is
// allocated once, at its final size.
void fragment(std::span<const uint8_t> head, std::span<const uint8_t> body, size_t max_size, std::vector<Bytes>& out) {
  // Needs max_size greater than head.size(): equal sizes give a room of 0 and an endless loop,
  // which check_room rules out beforehand. For a 3000-byte H.264 unit and max_size 1200, the body
  // is 2999 bytes and room is 1198, so the pieces carry 1198, 1198 and 603 bytes.
  const size_t room = max_size - head.size();
  for (size_t off = 0; off < body.size(); off += room) {
    const size_t n = std::min(room, body.size() - off);
    Bytes& p = out.emplace_back(head.size() + n);
    std::copy(head.begin(), head.end(), p.begin());
    // S marks the first piece and E the last, both in the last header byte. A unit that exceeds
    // max_size yields at least two pieces, because the fragmentation header takes more room than
    // the unit header it replaces, so S and E do not meet in one payload.
    if (off == 0) p[head.size() - 1] |= 0x80;
    if (off + n == body.size()) p[head.size() - 1] |= 0x40;
    std::copy_n(body.begin() + long(off), n, p.begin() + long(head.size()));
  }
}

error::Result<void> check_room(size_t max_size, size_t header) {
  if (max_size <= header)
    return qs::unexpected(
        error::Error::OtherRtpErr(fmt::format("maximum payload size {} leaves no room for a fragment", max_size)));
  return {};
}

// Aggregates NAL units into one payload of `size` bytes after `header`.
Bytes aggregate(std::span<const uint8_t> header, const std::vector<std::span<const uint8_t>>& nals, size_t size) {
  Bytes p;
  p.reserve(size);
  p.assign(header.begin(), header.end());
  for (auto nal : nals) {
    wire::put16(p, uint16_t(nal.size()));
    wire::put_bytes(p, nal);
  }
  return p;
}

// Each unit costs two extra bytes for its size field: units of 20 and 4 bytes behind a 1-byte
// header need 1 + 22 + 6 = 29.
size_t aggregate_size(size_t header, const std::vector<std::span<const uint8_t>>& nals) {
  size_t n = header;
  for (auto nal : nals) n += 2 + nal.size();
  return n;
}

// Splits an aggregation payload (STAP-A, AP) after its header.
error::Result<std::vector<Bytes>> split_aggregate(std::span<const uint8_t> payload, size_t header) {
  std::vector<Bytes> out;
  wire::Reader r(payload.subspan(header));
  // Refuses an aggregate with no units, so a successful result holds at least one.
  if (!r.has(2)) return qs::unexpected(error::Error::ErrShortPacket());
  while (r.remaining()) {
    // A single leftover byte cannot hold a size field and fails the whole payload; units already
    // split off are discarded with it.
    if (!r.has(2)) return qs::unexpected(error::Error::StapASizeLargerThanBuffer(2, r.remaining()));
    const size_t n = r.u16();
    if (n == 0) return qs::unexpected(error::Error::OtherRtpErr("aggregation packet with an empty NAL unit"));
    if (!r.has(n)) return qs::unexpected(error::Error::StapASizeLargerThanBuffer(n, r.remaining()));
    auto nal = r.take(n);
    out.emplace_back(nal.begin(), nal.end());
  }
  return out;
}

// What tells the two NAL-unit formats apart when cutting them into payloads.
struct NalRules {
  const char* name;
  size_t header_size;    // NAL unit header: 1 (H.264) or 2 (H.265)
  size_t fragment_head;  // fragmentation header: 2 (FU-A) or 3 (H.265 FU)
  // Reads the first byte, so callers check the unit's length first.
  uint8_t (*type)(std::span<const uint8_t> nal);
  bool (*dropped)(uint8_t type);
  bool (*parameter_set)(uint8_t type);
  // Writes the fragmentation header (S and E bits clear) for `nal`.
  void (*fragment_header)(std::span<const uint8_t> nal, uint8_t* out);
  // Writes the aggregation header (header_size bytes) for `nals`.
  void (*aggregate_header)(const std::vector<std::span<const uint8_t>>& nals, uint8_t* out);
};

const NalRules kH264Rules{
    "H.264", 1, 2, [](std::span<const uint8_t> nal) -> uint8_t { return nal[0] & 0x1F; },
    [](uint8_t t) { return t == kH264Aud || t == kH264Filler; },
    [](uint8_t t) { return t == kH264Sps || t == kH264Pps; },
    [](std::span<const uint8_t> nal, uint8_t* out) {
      // The top three bits (F and NRI) stay and the type moves to the second byte: 0x65 becomes
      // 0x7C 0x05, and the first fragment then carries 0x85 there.
      out[0] = uint8_t((nal[0] & 0xE0) | kFuA);
      out[1] = uint8_t(nal[0] & 0x1F);
    },
    [](const std::vector<std::span<const uint8_t>>& nals, uint8_t* out) {
      // The aggregate takes the highest NRI of its units and sets F if one of them has it. Units
      // starting 0x67 and 0x68 give 0x78.
      uint8_t nri = 0, f = 0;
      for (auto p : nals) {
        nri = std::max<uint8_t>(nri, p[0] & 0x60);
        f |= p[0] & 0x80;
      }
      out[0] = uint8_t(f | nri | kStapA);
    }};

const NalRules kH265Rules{
    "H.265", 2, 3, h265_type, [](uint8_t t) { return t == kH265Aud || t == kH265Filler; },
    [](uint8_t t) { return t == kH265Vps || t == kH265Sps || t == kH265Pps; },
    [](std::span<const uint8_t> nal, uint8_t* out) {
      // Mask 0x81 keeps the F bit and the top bit of the layer id, which share this byte with the
      // type. A first byte of 0x26 (type 19) becomes 0x62, with 19 in the third byte.
      out[0] = uint8_t((nal[0] & 0x81) | (kH265Fu << 1));
      out[1] = nal[1];
      out[2] = h265_type(nal);
    },
    [](const std::vector<std::span<const uint8_t>>& nals, uint8_t* out) {
      // Layer and temporal id start at the largest values their fields can hold, so the minimum
      // over the units replaces them. The 6-bit layer id straddles both header bytes, hence the
      // split into one and five bits.
      uint8_t f = 0, layer = 63, tid = 7;
      for (auto p : nals) {
        f |= p[0] & 0x80;
        layer = std::min<uint8_t>(layer, uint8_t((p[0] & 1) << 5 | p[1] >> 3));
        tid = std::min<uint8_t>(tid, p[1] & 7);
      }
      out[0] = uint8_t(f | kH265Ap << 1 | layer >> 5);
      out[1] = uint8_t((layer & 0x1F) << 3 | tid);
    }};

// Payloads for NAL units: each alone when it fits, else in fragments;
// consecutive parameter sets aggregated when they fit together.
error::Result<std::vector<Bytes>> payload_units(const NalRules& rules, size_t max_size,
                                                const std::vector<std::span<const uint8_t>>& nals) {
  std::vector<Bytes> out;
  // Parameter sets wait here until another kind of unit or the end of input, so that neighbours
  // can share a payload while the sending order stays the same.
  std::vector<std::span<const uint8_t>> params;
  auto emit = [&](std::span<const uint8_t> nal) -> error::Result<void> {
    if (nal.size() <= max_size) {
      out.emplace_back(nal.begin(), nal.end());
      return {};
    }
    // Checked when a unit really needs cutting; small units pass even if max_size has no room for
    // fragments.
    if (auto ok = check_room(max_size, rules.fragment_head); !ok) return ok;
    uint8_t head[3];
    rules.fragment_header(nal, head);
    fragment({head, rules.fragment_head}, nal.subspan(rules.header_size), max_size, out);
    return {};
  };
  auto flush = [&]() -> error::Result<void> {
    // A lone parameter set gains nothing from aggregation and goes through emit, as do sets that
    // are too large together. With none waiting, the loop below does nothing.
    if (const size_t size = aggregate_size(rules.header_size, params); params.size() >= 2 && size <= max_size) {
      uint8_t head[2];
      rules.aggregate_header(params, head);
      out.push_back(aggregate({head, rules.header_size}, params, size));
    } else {
      for (auto p : params)
        if (auto ok = emit(p); !ok) return ok;
    }
    params.clear();
    return {};
  };
  for (auto nal : nals) {
    if (nal.empty()) continue;
    if (nal.size() < rules.header_size)
      return qs::unexpected(error::Error::OtherRtpErr(
          fmt::format("{} NAL unit shorter than its {}-byte header", rules.name, rules.header_size)));
    const uint8_t type = rules.type(nal);
    // Dropped units do not flush, so parameter sets on either side of a delimiter can still be
    // aggregated.
    if (rules.dropped(type)) continue;
    if (rules.parameter_set(type)) {
      params.push_back(nal);
      continue;
    }
    // Waiting parameter sets must go out before this unit to keep their place in the stream.
    if (auto ok = flush(); !ok) return qs::unexpected(ok.error());
    if (auto ok = emit(nal); !ok) return qs::unexpected(ok.error());
  }
  if (auto ok = flush(); !ok) return qs::unexpected(ok.error());
  return out;
}

// Adds one fragment to the NAL unit being rebuilt; `nal_header` (the unit's
// own header, rebuilt from the fragmentation headers) starts it.
error::Result<std::vector<Bytes>> push_fragment(Bytes& fragment, bool start, bool end,
                                                std::span<const uint8_t> nal_header, std::span<const uint8_t> body,
                                                const char* what) {
  // A new start discards an unfinished unit. The header bytes make the buffer non-empty, and that
  // is what marks a unit as in progress.
  if (start) {
    fragment.assign(nal_header.begin(), nal_header.end());
  } else if (fragment.empty()) {
    return qs::unexpected(error::Error::OtherRtpErr(fmt::format("{} fragment without its start", what)));
  }
  // The limit counts the rebuilt header too, and a unit of exactly the limit passes. Clearing the
  // buffer makes later fragments of the same unit fail until a new start arrives.
  if (fragment.size() + body.size() > kMaxFragmentedNal) {
    const size_t size = fragment.size() + body.size();
    fragment.clear();
    return qs::unexpected(error::Error::ErrFragmentBufferOverflow(size, kMaxFragmentedNal));
  }
  fragment.insert(fragment.end(), body.begin(), body.end());
  std::vector<Bytes> out;
  if (end) {
    out.push_back(std::move(fragment));
    // A moved-from vector has no guaranteed content, so it is cleared explicitly to mean that no
    // unit is in progress.
    fragment.clear();
  }
  return out;
}

}  // namespace

// The search starts at index 2 so that the two bytes before a hit exist. After a match it jumps
// three bytes, since the next start code cannot have its 01 any earlier.
std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> s) {
  std::vector<size_t> starts;  // positions of 00 00 01
  // Looks for each 01 byte (memchr is fast over the long slice data) and
  // checks the two bytes before it.
  size_t from = 2;
  while (from < s.size()) {
    const void* hit = std::memchr(s.data() + from, 1, s.size() - from);
    if (!hit) break;
    const size_t j = size_t(static_cast<const uint8_t*>(hit) - s.data());
    if (s[j - 1] == 0 && s[j - 2] == 0) {
      starts.push_back(j - 2);
      from = j + 3;
    } else {
      from = j + 1;
    }
  }
  std::vector<std::span<const uint8_t>> out;
  if (starts.empty()) {
    if (!s.empty()) out.push_back(s);
    return out;
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t begin = starts[k] + 3;
    // Trimming zeros also removes the first byte of a four-byte start code, which matches as 00 00
    // 01 one byte later. In 00 00 00 01 67 AA 00 00 00 01 68 the starts are 1 and 7, and the units
    // are 67 AA and 68.
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    while (end > begin && s[end - 1] == 0) --end;
    if (end > begin) out.push_back(s.subspan(begin, end - begin));
  }
  return out;
}

error::Result<std::vector<std::span<const uint8_t>>> split_length_prefixed(std::span<const uint8_t> s, size_t prefix) {
  if (prefix < 1 || prefix > 4)
    return qs::unexpected(error::Error::OtherRtpErr("NAL length prefix must be 1 to 4 bytes"));
  std::vector<std::span<const uint8_t>> out;
  size_t pos = 0;
  while (pos < s.size()) {
    if (s.size() - pos < prefix) return qs::unexpected(error::Error::OtherRtpErr("NAL length prefix cut short"));
    size_t n = 0;
    for (size_t i = 0; i < prefix; ++i) n = n << 8 | s[pos + i];
    pos += prefix;
    // Compares with the bytes left rather than adding n to pos, so a huge length cannot overflow
    // the sum. Zero lengths are accepted but yield no unit.
    if (s.size() - pos < n)
      return qs::unexpected(error::Error::OtherRtpErr(
          fmt::format("NAL unit of {} bytes runs past the end ({} left)", n, s.size() - pos)));
    if (n) out.push_back(s.subspan(pos, n));
    pos += n;
  }
  return out;
}

Bytes join_annex_b(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// ---- H.264 ----

error::Result<std::vector<Bytes>> H264Payloader::payload(size_t max_size, std::span<const uint8_t> data) {
  return payload_nals(max_size, QS_TRY(split(input_, data)));
}

error::Result<std::vector<Bytes>> H264Payloader::payload_nals(size_t max_size,
                                                              const std::vector<std::span<const uint8_t>>& nals) {
  return payload_units(kH264Rules, max_size, nals);
}

error::Result<std::vector<Bytes>> H264Depayloader::push(std::span<const uint8_t> p) {
  if (p.empty()) return qs::unexpected(error::Error::ErrShortPacket());
  const uint8_t type = p[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    // A whole unit ends any fragmented one in progress; its remaining fragments are then refused
    // for lack of a start.
    fragment_.clear();
    return std::vector<Bytes>{Bytes(p.begin(), p.end())};
  }
  if (type == kStapA) {
    fragment_.clear();
    return split_aggregate(p, 1);
  }
  if (type == kFuA) {
    if (p.size() < 2) return qs::unexpected(error::Error::ErrShortPacket());
    const uint8_t fu = p[1];
    // Reverses the split made when sending: 0x7C with 0x85 gives back 0x65.
    const uint8_t nal_header[] = {uint8_t((p[0] & 0xE0) | (fu & 0x1F))};
    return push_fragment(fragment_, fu & 0x80, fu & 0x40, nal_header, p.subspan(2), "FU-A");
  }
  // Reached for type 0 and for types above 23 other than STAP-A and FU-A.
  return qs::unexpected(error::Error::NaluTypeIsNotHandled(type));
}

// ---- H.265 ----

error::Result<std::vector<Bytes>> H265Payloader::payload(size_t max_size, std::span<const uint8_t> data) {
  return payload_nals(max_size, QS_TRY(split(input_, data)));
}

error::Result<std::vector<Bytes>> H265Payloader::payload_nals(size_t max_size,
                                                              const std::vector<std::span<const uint8_t>>& nals) {
  return payload_units(kH265Rules, max_size, nals);
}

error::Result<std::vector<Bytes>> H265Depayloader::push(std::span<const uint8_t> p) {
  if (p.size() < 2) return qs::unexpected(error::Error::ErrShortPacket());
  const uint8_t type = h265_type(p);
  if (type < kH265Ap) {
    fragment_.clear();
    return std::vector<Bytes>{Bytes(p.begin(), p.end())};
  }
  if (type == kH265Ap) {
    fragment_.clear();
    return split_aggregate(p, 2);
  }
  if (type == kH265Fu) {
    if (p.size() < 3) return qs::unexpected(error::Error::ErrShortPacket());
    const uint8_t fu = p[2];
    // The type returns to bits 1 to 6 between the kept F and layer bits, so 0x62 with type 19
    // gives 0x26; the second header byte passes through unchanged.
    const uint8_t nal_header[] = {uint8_t((p[0] & 0x81) | ((fu & 0x3F) << 1)), p[1]};
    return push_fragment(fragment_, fu & 0x80, fu & 0x40, nal_header, p.subspan(3), "H.265 FU");
  }
  return qs::unexpected(error::Error::NaluTypeIsNotHandled(type));
}

// ---- Opus ----

error::Result<std::vector<Bytes>> OpusPayloader::payload(size_t max_size, std::span<const uint8_t> data) {
  if (data.empty()) return std::vector<Bytes>{};
  // An Opus packet is not fragmented here, so one that is too large is an error.
  if (data.size() > max_size) return qs::unexpected(error::Error::ErrPacketTooBig());
  return std::vector<Bytes>{Bytes(data.begin(), data.end())};
}

// ---- Sequencer, Packetizer ----

Sequencer Sequencer::random() {
  uint8_t b[2] = {0, 0};
  // Falls back to std::random_device when fill_random reports failure.
  if (!fill_random(b)) {
    std::random_device rd;
    b[0] = uint8_t(rd());
    b[1] = uint8_t(rd());
  }
  return Sequencer(wire::get16(b, 0));
}

// Takes ownership of the payloader, which must not be null because packetize() calls through it
// unchecked.
Packetizer::Packetizer(PacketizerConfig config, std::unique_ptr<Payloader> payloader, Sequencer sequencer)
    : config_(config),
      payloader_(std::move(payloader)),
      sequencer_(sequencer),
      timestamp_(config.first_timestamp) {}

error::Result<std::vector<Packet>> Packetizer::packetize(std::span<const uint8_t> data, uint32_t samples) {
  // Runs before any sequence number is drawn, so a failure leaves no gap in the numbering.
  auto payloads = QS_TRY(payloader_->payload(config_.max_payload_size, data));
  std::vector<Packet> out;
  out.reserve(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    Packet p;
    p.header.marker = i + 1 == payloads.size();
    p.header.payload_type = config_.payload_type;
    // Wraps at 16 bits: three payloads starting at 65535 are numbered 65535, 0 and 1.
    p.header.sequence_number = sequencer_.next();
    p.header.timestamp = timestamp_;
    p.header.ssrc = config_.ssrc;
    p.payload = std::move(payloads[i]);
    out.push_back(std::move(p));
  }
  // Advances even when the unit produced no packets, such as an empty Opus packet, so media time
  // keeps moving. The sum wraps modulo 2^32.
  timestamp_ += samples;
  return out;
}

}  // namespace qs::rtp
