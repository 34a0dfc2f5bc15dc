/*
 * Converts RTCP compound packets between bytes and typed bodies. parse walks the buffer header by
 * header, strips P-bit padding and hands the remainder to parse_body, which picks a body type from
 * the packet type and the count/FMT field. serialize runs serialize_into on each packet, which
 * reserves the header, lets write_body append the body, and fills the header in once size and
 * padding are known. The field helpers are templates shared by both directions, so their field
 * order cannot drift apart. Extensions, transport-wide tails and unrecognised types stay as raw
 * bytes so that they can be written again.
 */
#include "transport/rtp/rtcp.h"

#include <fmt/format.h>

#include "transport/rtp/wire.h"

namespace qs::rtp::rtcp {
namespace {

constexpr uint8_t kNackFmt = 1;
constexpr uint8_t kTransportCcFmt = 15;
constexpr uint8_t kPliFmt = 1;
constexpr uint8_t kFirFmt = 4;

qs::Unexpected<error::Error> too_short() { return qs::unexpected(error::Error::PacketTooShort()); }

// Each fixed-size layout below is described once and serves both ways: with
// `Read` it fills the fields from received bytes (the caller has checked
// that they are there), with `Write` it appends them.
struct Read {
  // Being a reference, this lets a temporary Read{r} advance the caller's reader, so one call per
  // report or item carries on where the last one stopped.
  wire::Reader& r;
  void u8(uint8_t& v) { v = r.u8(); }
  void u16(uint16_t& v) { v = r.u16(); }
  void u24(uint32_t& v) { v = r.u24(); }
  void u32(uint32_t& v) { v = r.u32(); }
  void u64(uint64_t& v) { v = r.u64(); }
};
struct Write {
  std::vector<uint8_t>& out;
  void u8(uint8_t v) { wire::put8(out, v); }
  void u16(uint16_t v) { wire::put16(out, v); }
  void u24(uint32_t v) { wire::put24(out, v); }  // the low 24 bits
  void u32(uint32_t v) { wire::put32(out, v); }
  void u64(uint64_t v) { wire::put64(out, v); }
};

// A reception report block (24 bytes).
constexpr size_t kReportSize = 24;
// R deduces to a const type when writing and a mutable one when reading. The calls add up to 4 + 1
// + 3 + 4 * 4 = 24 bytes; kReportSize has to follow any change here, because read_reports checks
// the length once and then reads without further checks.
template <class Io, class R>
void report_fields(Io&& io, R& rr) {
  io.u32(rr.ssrc);
  io.u8(rr.fraction_lost);
  io.u24(rr.cumulative_lost);
  io.u32(rr.highest_sequence);
  io.u32(rr.jitter);
  io.u32(rr.last_sender_report);
  io.u32(rr.delay_since_last_sender_report);
}

// The sender's SSRC and sender info of a sender report (24 bytes).
constexpr size_t kSenderInfoSize = 24;
template <class Io, class S>
void sender_info_fields(Io&& io, S& sr) {
  io.u32(sr.ssrc);
  io.u64(sr.ntp_time);
  io.u32(sr.rtp_time);
  io.u32(sr.packet_count);
  io.u32(sr.octet_count);
}

// The two SSRCs every feedback message starts with (8 bytes).
constexpr size_t kFeedbackHeaderSize = 8;
template <class Io, class F>
void feedback_header_fields(Io&& io, F& f) {
  io.u32(f.sender_ssrc);
  io.u32(f.media_ssrc);
}

// Transport-wide feedback up to its packet status chunks (16 bytes).
constexpr size_t kTwccHeaderSize = 16;
// Nests the common feedback header, so the total is 8 + 2 + 2 + 3 + 1 = 16 bytes. The nested call
// works on the same reader or buffer, which is why the remaining fields follow directly after the
// two SSRCs.
template <class Io, class F>
void twcc_header_fields(Io&& io, F& f) {
  feedback_header_fields(io, f);
  io.u16(f.base_sequence);
  io.u16(f.status_count);
  io.u24(f.reference_time);
  io.u8(f.feedback_count);
}

// One full intra request entry (8 bytes).
constexpr size_t kFirEntrySize = 8;
template <class Io, class E>
void fir_entry_fields(Io&& io, E& e) {
  io.u32(e.ssrc);
  io.u8(e.sequence_number);
  io.u24(e.reserved);
}

// One generic NACK item (4 bytes).
constexpr size_t kNackItemSize = 4;
template <class Io, class P>
void nack_item_fields(Io&& io, P& p) {
  io.u16(p.packet_id);
  io.u16(p.lost_bitmask);
}

// One length check covers all the reports and comes before the allocation, so a count that the
// body cannot hold costs nothing. The count comes from a five-bit field: at most 31 reports, or
// 744 bytes.
error::Result<std::vector<ReceptionReport>> read_reports(wire::Reader& r, size_t count) {
  if (!r.has(kReportSize * count)) return too_short();
  std::vector<ReceptionReport> v(count);
  for (auto& rr : v) report_fields(Read{r}, rr);
  return v;
}

// Reads `count` chunks, each a source followed by items up to a zero type byte and then zero
// padding to a 32-bit boundary. Each read is preceded by its own length check, since item lengths
// are known only as they are met.
error::Result<Body> parse_sdes(wire::Reader& r, size_t count) {
  SourceDescription sd;
  for (size_t i = 0; i < count; ++i) {
    if (!r.has(4)) return too_short();
    const size_t chunk_start = r.pos();
    SdesChunk c;
    c.source = r.u32();
    for (;;) {
      if (!r.has(1)) return too_short();
      const uint8_t type = r.u8();
      if (type == 0) break;
      if (!r.has(1)) return too_short();
      const size_t len = r.u8();
      if (!r.has(len)) return too_short();
      auto text = r.take(len);
      c.items.push_back(SdesItem{type, std::string(text.begin(), text.end())});
    }
    // The distance from the chunk start includes the terminating zero. A source with one 3-byte
    // item takes 4 + 2 + 3 + 1 = 10 bytes, so 2 more follow; at exactly 12 bytes the outer modulo
    // turns 4 into 0.
    const size_t pad = (4 - (r.pos() - chunk_start) % 4) % 4;
    if (!r.has(pad)) return too_short();
    // The padding bytes are not stored, and write_body emits zeros in their place. Accepting other
    // values would lose them on the way back out.
    if (!wire::all_zero(r.take(pad)))
      return qs::unexpected(error::Error::OtherRtcpErr("source description chunk with nonzero padding"));
    sd.chunks.push_back(std::move(c));
  }
  if (r.remaining())
    return qs::unexpected(error::Error::OtherRtcpErr("source description with bytes after its chunks"));
  return Body(std::move(sd));
}

// The sources come first, then an optional length-prefixed reason. The presence of a reason is
// judged purely by whether bytes remain after the sources.
error::Result<Body> parse_bye(wire::Reader& r, size_t count) {
  Goodbye bye;
  if (!r.has(4 * count)) return too_short();
  for (size_t i = 0; i < count; ++i) bye.sources.push_back(r.u32());
  if (r.remaining()) {
    const size_t len = r.u8();
    if (!r.has(len)) return too_short();
    auto text = r.take(len);
    // A length byte of 0 still yields an engaged optional holding an empty string, distinct from
    // no reason at all. write_body depends on that difference to decide whether to write the
    // length byte.
    bye.reason = std::string(text.begin(), text.end());
    // The position is counted from the start of the body, which follows a 4-byte header, so
    // alignment agrees with the packet's. One source and a 4-byte reason end at 4 + 1 + 4 = 9,
    // leaving exactly 3 zero bytes to follow.
    const size_t pad = (4 - r.pos() % 4) % 4;
    if (r.remaining() != pad || !wire::all_zero(r.rest()))
      return qs::unexpected(error::Error::OtherRtcpErr("goodbye with bytes after its reason"));
  }
  return Body(std::move(bye));
}

// Works in two passes: the chunks are read until they cover status_count packets, then the
// collected symbols tell how wide each delta is. The chunks are also kept as sent, because the
// same symbols can be encoded in more than one way.
error::Result<Body> parse_twcc(wire::Reader& r) {
  if (!r.has(kTwccHeaderSize)) return too_short();
  TransportCcFeedback f;
  twcc_header_fields(Read{r}, f);
  std::vector<StatusSymbol> symbols;
  size_t covered = 0;
  // The last chunk may cover more packets than status_count, and the surplus symbols are not
  // collected, so no deltas are read for them. A zero-length run does not advance `covered` but
  // does consume two bytes, so the loop still ends.
  while (covered < f.status_count) {
    if (!r.has(2)) return too_short();
    const uint16_t c = r.u16();
    // A clear top bit marks a run. For example 0x2005 gives symbol (c >> 13) & 3 = 1 and length 5,
    // that is, five packets with small deltas.
    if (!(c & 0x8000)) {
      RunLengthChunk run{StatusSymbol((c >> 13) & 3), uint16_t(c & 0x1FFF)};
      for (size_t i = 0; i < run.run_length && covered + i < f.status_count; ++i) symbols.push_back(run.symbol);
      covered += run.run_length;
      f.chunks.emplace_back(run);
    } else {
      StatusVectorChunk v;
      v.two_bit = c & 0x4000;
      const int n = v.two_bit ? 7 : 14;
      for (int i = 0; i < n; ++i) {
        // Symbols are packed from the high bits down, after two marker bits. In the two-bit word
        // 0xD800 the shifts 12 and 10 yield 1 and then 2, and the other five symbols are 0.
        const StatusSymbol s = v.two_bit ? StatusSymbol((c >> (12 - 2 * i)) & 3) : StatusSymbol((c >> (13 - i)) & 1);
        v.symbols.push_back(s);
        if (covered + size_t(i) < f.status_count) symbols.push_back(s);
      }
      covered += size_t(n);
      f.chunks.emplace_back(std::move(v));
    }
  }
  // Receive deltas, one per received status, while whole deltas remain.
  for (StatusSymbol s : symbols) {
    if (s == StatusSymbol::SmallDelta) {
      // Stopping at the first delta that does not fit, rather than skipping it, keeps deltas
      // paired with their symbols. A single byte left where a large delta is due ends up in the
      // tail.
      if (!r.has(1)) break;
      f.deltas.push_back(int16_t(r.u8()));
    } else if (s == StatusSymbol::LargeDelta) {
      if (!r.has(2)) break;
      f.deltas.push_back(int16_t(r.u16()));
    }
  }
  auto rest = r.rest();
  f.tail.assign(rest.begin(), rest.end());
  return Body(std::move(f));
}

// Dispatches on type, and for feedback types on `count`, which then holds the FMT value. A
// recognised type with a malformed body is an error, whereas an unrecognised type or FMT leaves
// the switch and is kept as an UnknownPacket.
error::Result<Body> parse_body(uint8_t type, uint8_t count, std::span<const uint8_t> body) {
  wire::Reader r(body);
  switch (type) {
    case kSenderReportType: {
      if (!r.has(kSenderInfoSize)) return too_short();
      SenderReport sr;
      sender_info_fields(Read{r}, sr);
      sr.reports = QS_TRY(read_reports(r, count));
      // Whatever follows the counted reports is taken as extensions, so surplus bytes here are not
      // an error.
      auto rest = r.rest();
      sr.profile_extensions.assign(rest.begin(), rest.end());
      return Body(std::move(sr));
    }
    case kReceiverReportType: {
      if (!r.has(4)) return too_short();
      ReceiverReport rr;
      rr.ssrc = r.u32();
      rr.reports = QS_TRY(read_reports(r, count));
      auto rest = r.rest();
      rr.profile_extensions.assign(rest.begin(), rest.end());
      return Body(std::move(rr));
    }
    case kSourceDescriptionType:
      return parse_sdes(r, count);
    case kGoodbyeType:
      return parse_bye(r, count);
    case kTransportFeedbackType:
      if (count == kNackFmt) {
        if (!r.has(kFeedbackHeaderSize)) return too_short();
        // The 8-byte header is itself a multiple of the item size, so testing the whole body is
        // the same as testing the items alone. The division below is then exact and nothing is
        // left unread.
        if (body.size() % kNackItemSize)
          return qs::unexpected(error::Error::OtherRtcpErr("generic NACK with a partial item"));
        GenericNack n;
        feedback_header_fields(Read{r}, n);
        n.pairs.resize(r.remaining() / kNackItemSize);
        for (auto& p : n.pairs) nack_item_fields(Read{r}, p);
        return Body(std::move(n));
      }
      if (count == kTransportCcFmt) return parse_twcc(r);
      break;
    case kPayloadFeedbackType:
      if (count == kPliFmt) {
        if (body.size() != kFeedbackHeaderSize)
          return qs::unexpected(
              error::Error::OtherRtcpErr(fmt::format("picture loss indication of {} bytes, expected 8", body.size())));
        PictureLossIndication p;
        feedback_header_fields(Read{r}, p);
        return Body(p);
      }
      if (count == kFirFmt) {
        if (!r.has(kFeedbackHeaderSize)) return too_short();
        // The subtraction cannot wrap because the header length was checked just before. A body of
        // 24 bytes gives 16 / 8 = 2 entries.
        if ((body.size() - kFeedbackHeaderSize) % kFirEntrySize)
          return qs::unexpected(error::Error::OtherRtcpErr("full intra request with a partial entry"));
        FullIntraRequest fir;
        feedback_header_fields(Read{r}, fir);
        fir.entries.resize(r.remaining() / kFirEntrySize);
        for (auto& e : fir.entries) fir_entry_fields(Read{r}, e);
        return Body(std::move(fir));
      }
      break;
    default:
      break;
  }
  return Body(UnknownPacket{type, count, {body.begin(), body.end()}});
}

// Merges several lambdas into one callable for std::visit. The using-declaration brings each
// base's call operator into a single overload set, and the deduction guide below lets the lambda
// types be left out.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Flattens the chunks to at most one symbol per reported packet. Symbols past status_count are
// dropped as in parse_twcc, so that writing and statuses() pair deltas the same way as reading
// did. If the chunks cover fewer packets, the result is shorter than status_count.
std::vector<StatusSymbol> expand_symbols(const TransportCcFeedback& f) {
  std::vector<StatusSymbol> out;
  for (const auto& c : f.chunks) {
    if (out.size() >= f.status_count) break;
    if (auto* run = std::get_if<RunLengthChunk>(&c)) {
      for (size_t i = 0; i < run->run_length && out.size() < f.status_count; ++i) out.push_back(run->symbol);
    } else {
      for (StatusSymbol s : std::get<StatusVectorChunk>(c).symbols) {
        if (out.size() >= f.status_count) break;
        out.push_back(s);
      }
    }
  }
  return out;
}

// Checks values while appending, so an error can leave part of the body in `out`. serialize_into
// relies on cutting the buffer back in that case.
error::Result<void> write_twcc(std::vector<uint8_t>& out, const TransportCcFeedback& f) {
  twcc_header_fields(Write{out}, f);
  for (const auto& c : f.chunks) {
    if (auto* run = std::get_if<RunLengthChunk>(&c)) {
      // Only 13 bits are available; a longer run would spill into the symbol bits.
      if (run->run_length > 0x1FFF) return qs::unexpected(error::Error::InvalidSizeOrStartIndex());
      wire::put16(out, uint16_t(uint16_t(run->symbol) << 13 | run->run_length));
    } else {
      const auto& v = std::get<StatusVectorChunk>(c);
      if (v.symbols.size() != (v.two_bit ? 7u : 14u)) return qs::unexpected(error::Error::PacketStatusChunkLength());
      // The top bit marks a status vector and the next one the two-bit form. Two-bit symbols 1, 2
      // and then zeros give 0xC000 | 1 << 12 | 2 << 10 = 0xD800.
      uint16_t word = v.two_bit ? 0xC000 : 0x8000;
      for (size_t i = 0; i < v.symbols.size(); ++i) {
        const unsigned s = unsigned(v.symbols[i]);
        // One bit can carry just 0 or 1, so a large delta or a reserved symbol needs the two-bit
        // form.
        if (!v.two_bit && s > 1) return qs::unexpected(error::Error::WrongChunkType());
        word |= v.two_bit ? uint16_t(s << (12 - 2 * i)) : uint16_t(s << (13 - i));
      }
      wire::put16(out, word);
    }
  }
  size_t next = 0;
  for (StatusSymbol s : expand_symbols(f)) {
    // Fewer deltas than received statuses is accepted, because parse_twcc produces that for a body
    // whose deltas are cut short. The tail then follows directly, giving back the same bytes.
    if (next >= f.deltas.size()) break;
    if (s == StatusSymbol::SmallDelta) {
      const int16_t d = f.deltas[next++];
      if (d < 0 || d > 255) return qs::unexpected(error::Error::DeltaExceedLimit());
      wire::put8(out, uint8_t(d));
    } else if (s == StatusSymbol::LargeDelta) {
      wire::put16(out, uint16_t(f.deltas[next++]));
    }
  }
  // A delta without a matching symbol would be read back as part of the tail, so it is refused.
  if (next != f.deltas.size())
    return qs::unexpected(
        error::Error::OtherRtcpErr("transport-wide feedback with more deltas than received statuses"));
  wire::put_bytes(out, f.tail);
  return {};
}

error::Result<void> write_body(std::vector<uint8_t>& out, const Body& body) {
  // Each branch appends after the header that serialize_into has reserved. The branches name their
  // return type because std::visit needs the same one from all of them.
  return std::visit(
      Overload{
          [&](const SenderReport& sr) -> error::Result<void> {
            sender_info_fields(Write{out}, sr);
            for (const auto& rr : sr.reports) report_fields(Write{out}, rr);
            wire::put_bytes(out, sr.profile_extensions);
            return {};
          },
          [&](const ReceiverReport& rr) -> error::Result<void> {
            wire::put32(out, rr.ssrc);
            for (const auto& b : rr.reports) report_fields(Write{out}, b);
            wire::put_bytes(out, rr.profile_extensions);
            return {};
          },
          [&](const SourceDescription& sd) -> error::Result<void> {
            for (const auto& c : sd.chunks) {
              // Padding is measured from here rather than from the start of `out`, which may
              // already hold other packets and bytes.
              const size_t start = out.size();
              wire::put32(out, c.source);
              for (const auto& item : c.items) {
                // A zero type would be read back as the end of the chunk's items.
                if (item.type == 0) return qs::unexpected(error::Error::SdesMissingType());
                if (item.text.size() > 255) return qs::unexpected(error::Error::SdesTextTooLong());
                wire::put8(out, item.type);
                wire::put8(out, uint8_t(item.text.size()));
                out.insert(out.end(), item.text.begin(), item.text.end());
              }
              // The terminator is written even when the items already end on a boundary; the chunk
              // then grows by four zero bytes, one here and three from the resize.
              wire::put8(out, 0);
              out.resize(out.size() + (4 - (out.size() - start) % 4) % 4, 0);
            }
            return {};
          },
          [&](const Goodbye& bye) -> error::Result<void> {
            const size_t start = out.size();
            for (uint32_t s : bye.sources) wire::put32(out, s);
            if (bye.reason) {
              if (bye.reason->size() > 255) return qs::unexpected(error::Error::ReasonTooLong());
              wire::put8(out, uint8_t(bye.reason->size()));
              out.insert(out.end(), bye.reason->begin(), bye.reason->end());
              out.resize(out.size() + (4 - (out.size() - start) % 4) % 4, 0);
            }
            return {};
          },
          [&](const GenericNack& n) -> error::Result<void> {
            feedback_header_fields(Write{out}, n);
            for (const auto& p : n.pairs) nack_item_fields(Write{out}, p);
            return {};
          },
          [&](const PictureLossIndication& p) -> error::Result<void> {
            feedback_header_fields(Write{out}, p);
            return {};
          },
          [&](const FullIntraRequest& fir) -> error::Result<void> {
            feedback_header_fields(Write{out}, fir);
            for (const auto& e : fir.entries) fir_entry_fields(Write{out}, e);
            return {};
          },
          [&](const TransportCcFeedback& f) -> error::Result<void> { return write_twcc(out, f); },
          [&](const UnknownPacket& u) -> error::Result<void> {
            wire::put_bytes(out, u.body);
            return {};
          },
      },
      body);
}

}  // namespace

// Sign-extends the 24-bit field by hand: with bit 23 set, 2^24 is subtracted. So 0xFFFFFF gives -1
// and 0x800000 gives -8388608. The mask ignores anything stored above the 24 bits.
int32_t ReceptionReport::lost_packets() const {
  const uint32_t v = cumulative_lost & 0xFFFFFF;
  return (v & 0x800000) ? int32_t(v) - 0x1000000 : int32_t(v);
}

// Clamping has to precede the mask, or a large loss would wrap into an unrelated, possibly
// negative value. A loss of -1 is stored as 0xFFFFFF, which lost_packets() turns back into -1.
void ReceptionReport::set_lost_packets(int64_t lost) {
  if (lost > 0x7FFFFF) lost = 0x7FFFFF;
  if (lost < -0x800000) lost = -0x800000;
  cumulative_lost = uint32_t(lost) & 0xFFFFFF;
}

std::vector<uint16_t> GenericNack::lost() const {
  std::vector<uint16_t> out;
  for (const auto& p : pairs) {
    out.push_back(p.packet_id);
    for (int i = 0; i < 16; ++i)
      if (p.lost_bitmask & (1u << i)) out.push_back(uint16_t(p.packet_id + i + 1));
  }
  return out;
}

std::vector<NackPair> GenericNack::pairs_for(std::span<const uint16_t> lost) {
  std::vector<NackPair> out;
  for (uint16_t seq : lost) {
    if (!out.empty()) {
      // The unsigned 16-bit difference works across the wrap. For 10, 11, 26, 27 the differences 1
      // and 16 set bits 0 and 15 of the first item (0x8001), while 27 lies 17 past it and starts a
      // new one. A number behind the current packet id gives a large difference and starts a new
      // item too.
      const uint16_t diff = uint16_t(seq - out.back().packet_id);
      if (diff >= 1 && diff <= 16) {
        out.back().lost_bitmask |= uint16_t(1u << (diff - 1));
        continue;
      }
    }
    out.push_back(NackPair{seq, 0});
  }
  return out;
}

// Walks symbols and deltas side by side, taking a delta just for the two received kinds. Once the
// deltas run out, a received status is still listed, with an empty delta. The sequence number
// wraps from 65535 to 0.
std::vector<TransportCcFeedback::Status> TransportCcFeedback::statuses() const {
  std::vector<Status> out;
  size_t next = 0;
  uint16_t seq = base_sequence;
  for (StatusSymbol s : expand_symbols(*this)) {
    Status st{seq++, s, std::nullopt};
    if ((s == StatusSymbol::SmallDelta || s == StatusSymbol::LargeDelta) && next < deltas.size())
      st.delta = deltas[next++];
    out.push_back(st);
  }
  return out;
}

// Generic NACK and transport-wide feedback share one type, as do picture loss indication and full
// intra request; the FMT value from count() tells them apart.
uint8_t Packet::type() const {
  return std::visit(Overload{
                        [](const SenderReport&) { return kSenderReportType; },
                        [](const ReceiverReport&) { return kReceiverReportType; },
                        [](const SourceDescription&) { return kSourceDescriptionType; },
                        [](const Goodbye&) { return kGoodbyeType; },
                        [](const GenericNack&) { return kTransportFeedbackType; },
                        [](const TransportCcFeedback&) { return kTransportFeedbackType; },
                        [](const PictureLossIndication&) { return kPayloadFeedbackType; },
                        [](const FullIntraRequest&) { return kPayloadFeedbackType; },
                        [](const UnknownPacket& u) { return u.type; },
                    },
                    body);
}

uint8_t Packet::count() const {
  return std::visit(Overload{
                        [](const SenderReport& p) { return uint8_t(p.reports.size()); },
                        [](const ReceiverReport& p) { return uint8_t(p.reports.size()); },
                        [](const SourceDescription& p) { return uint8_t(p.chunks.size()); },
                        [](const Goodbye& p) { return uint8_t(p.sources.size()); },
                        [](const GenericNack&) { return kNackFmt; },
                        [](const TransportCcFeedback&) { return kTransportCcFmt; },
                        [](const PictureLossIndication&) { return kPliFmt; },
                        [](const FullIntraRequest&) { return kFirFmt; },
                        [](const UnknownPacket& u) { return u.count; },
                    },
                    body);
}

// Which field counts depends on the body: a full intra request names its targets in the entries,
// so its media_ssrc is left out. Unknown packets give an empty list, and repeated SSRCs are not
// merged.
std::vector<uint32_t> Packet::destination_ssrcs() const {
  std::vector<uint32_t> out;
  std::visit(Overload{
                 [&](const SenderReport& p) {
                   for (const auto& r : p.reports) out.push_back(r.ssrc);
                 },
                 [&](const ReceiverReport& p) {
                   for (const auto& r : p.reports) out.push_back(r.ssrc);
                 },
                 [&](const SourceDescription& p) {
                   for (const auto& c : p.chunks) out.push_back(c.source);
                 },
                 [&](const Goodbye& p) { out = p.sources; },
                 [&](const GenericNack& p) { out.push_back(p.media_ssrc); },
                 [&](const TransportCcFeedback& p) { out.push_back(p.media_ssrc); },
                 [&](const PictureLossIndication& p) { out.push_back(p.media_ssrc); },
                 [&](const FullIntraRequest& p) {
                   for (const auto& e : p.entries) out.push_back(e.ssrc);
                 },
                 [](const UnknownPacket&) {},
             },
             body);
  return out;
}

// Appends one packet to `out`, leaving earlier contents alone. Each failure after the header is
// reserved cuts the buffer back to its old size, so the caller never sees half a packet.
error::Result<void> Packet::serialize_into(std::vector<uint8_t>& out) const {
  const uint8_t c = count();
  if (c > 31) {
    if (as<SenderReport>() || as<ReceiverReport>()) return qs::unexpected(error::Error::TooManyReports());
    if (as<SourceDescription>()) return qs::unexpected(error::Error::TooManyChunks());
    if (as<Goodbye>()) return qs::unexpected(error::Error::TooManySources());
    return qs::unexpected(error::Error::InvalidHeader());
  }
  const size_t start = out.size();
  out.resize(start + 4);
  if (auto ok = write_body(out, body); !ok) {
    out.resize(start);
    return ok;
  }
  const size_t body_size = out.size() - start - 4;
  if (padding.empty()) {
    // A 9-byte body gets 3 bytes, 0 0 3: the last one holds the count, itself included, which is
    // how parse finds where the body ends.
    const size_t pad = (4 - body_size % 4) % 4;
    if (pad) {
      out.resize(out.size() + pad, 0);
      out.back() = uint8_t(pad);
    }
  } else {
    // Stored padding is written unchanged, so it must still describe itself and fit the body.
    // Changing the body of a parsed packet to a length that no longer aligns with it ends here;
    // clearing the padding lets it be worked out afresh.
    if (padding.back() != padding.size() || (body_size + padding.size()) % 4) {
      out.resize(start);
      return qs::unexpected(error::Error::WrongPadding());
    }
    wire::put_bytes(out, padding);
  }
  // The length field counts 32-bit words less one, so a packet of 32 bytes stores 7. The steps
  // above have made the size a multiple of 4, which keeps the division exact.
  const size_t words = (out.size() - start) / 4 - 1;
  if (words > 0xFFFF) {
    out.resize(start);
    return qs::unexpected(error::Error::OtherRtcpErr("packet longer than 65536 words"));
  }
  // Any bytes beyond the body must be padding, whether generated or stored, so one comparison sets
  // the P bit for both cases.
  const bool padded = out.size() - start - 4 != body_size;
  out[start] = uint8_t(0x80 | (padded ? 0x20 : 0) | c);
  out[start + 1] = type();
  wire::set16(out, start + 2, uint16_t(words));
  return {};
}

// All or nothing: the first bad packet fails the whole buffer, and the packets parsed before it
// are discarded.
error::Result<Compound> parse(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return qs::unexpected(error::Error::EmptyCompound());
  Compound out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) return qs::unexpected(error::Error::HeaderTooSmall());
    const uint8_t b0 = bytes[pos];
    if ((b0 >> 6) != 2) return qs::unexpected(error::Error::BadVersion());
    const uint8_t type = bytes[pos + 1];
    // A length field of 0 means just the 4-byte header and 7 means 32 bytes. The total is at least
    // 4, so the loop moves forward on each pass.
    const size_t total = (size_t(wire::get16(bytes, pos + 2)) + 1) * 4;
    if (bytes.size() - pos < total) return too_short();
    auto body = bytes.subspan(pos + 4, total - 4);
    Packet p;
    if (b0 & 0x20) {
      if (body.empty()) return qs::unexpected(error::Error::WrongPadding());
      const size_t n = body.back();
      // The count includes its own byte, so 0 is impossible, and more than the body would reach
      // into the header. A count equal to the body size is allowed and leaves an empty body.
      if (n == 0 || n > body.size()) return qs::unexpected(error::Error::WrongPadding());
      p.padding.assign(body.end() - long(n), body.end());
      body = body.first(body.size() - n);
    }
    p.body = QS_TRY(parse_body(type, b0 & 0x1F, body));
    out.push_back(std::move(p));
    pos += total;
  }
  return out;
}

// An empty compound yields an empty buffer, which parse in turn rejects. The first packet that
// fails ends the work with its error, and the bytes gathered so far are dropped.
error::Result<std::vector<uint8_t>> serialize(const Compound& packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets)
    if (auto ok = p.serialize_into(out); !ok) return qs::unexpected(ok.error());
  return out;
}

}  // namespace qs::rtp::rtcp
