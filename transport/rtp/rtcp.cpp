#include "transport/rtp/rtcp.h"

#include <fmt/format.h>

#include "transport/rtp/wire.h"

namespace qs::rtp::rtcp {
namespace {

constexpr uint8_t kNackFmt = 1;
constexpr uint8_t kTransportCcFmt = 15;
constexpr uint8_t kPliFmt = 1;
constexpr uint8_t kFirFmt = 4;

Unexpected<Error> too_short() { return fail(Error::PacketTooShort()); }

ReceptionReport read_report(wire::Reader& r) {
  ReceptionReport rr;
  rr.ssrc = r.u32();
  rr.fraction_lost = r.u8();
  rr.cumulative_lost = r.u24();
  rr.highest_sequence = r.u32();
  rr.jitter = r.u32();
  rr.last_sender_report = r.u32();
  rr.delay_since_last_sender_report = r.u32();
  return rr;
}

void write_report(std::vector<uint8_t>& out, const ReceptionReport& rr) {
  wire::put32(out, rr.ssrc);
  wire::put8(out, rr.fraction_lost);
  wire::put24(out, rr.cumulative_lost & 0xFFFFFF);
  wire::put32(out, rr.highest_sequence);
  wire::put32(out, rr.jitter);
  wire::put32(out, rr.last_sender_report);
  wire::put32(out, rr.delay_since_last_sender_report);
}

Result<std::vector<ReceptionReport>> read_reports(wire::Reader& r, size_t count) {
  if (!r.has(24 * count)) return too_short();
  std::vector<ReceptionReport> v;
  for (size_t i = 0; i < count; ++i) v.push_back(read_report(r));
  return v;
}

Result<Body> parse_sdes(wire::Reader& r, size_t count) {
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
    const size_t pad = (4 - (r.pos() - chunk_start) % 4) % 4;
    if (!r.has(pad)) return too_short();
    if (!wire::all_zero(r.take(pad))) return rtcp_error("source description chunk with nonzero padding");
    sd.chunks.push_back(std::move(c));
  }
  if (r.remaining()) return rtcp_error("source description with bytes after its chunks");
  return Body(std::move(sd));
}

Result<Body> parse_bye(wire::Reader& r, size_t count) {
  Goodbye bye;
  if (!r.has(4 * count)) return too_short();
  for (size_t i = 0; i < count; ++i) bye.sources.push_back(r.u32());
  if (r.remaining()) {
    const size_t len = r.u8();
    if (!r.has(len)) return too_short();
    auto text = r.take(len);
    bye.reason = std::string(text.begin(), text.end());
    const size_t pad = (4 - r.pos() % 4) % 4;
    if (r.remaining() != pad || !wire::all_zero(r.rest()))
      return rtcp_error("goodbye with bytes after its reason");
  }
  return Body(std::move(bye));
}

Result<Body> parse_twcc(wire::Reader& r) {
  if (!r.has(16)) return too_short();
  TransportCcFeedback f;
  f.sender_ssrc = r.u32();
  f.media_ssrc = r.u32();
  f.base_sequence = r.u16();
  f.status_count = r.u16();
  f.reference_time = r.u24();
  f.feedback_count = r.u8();
  std::vector<StatusSymbol> symbols;
  size_t covered = 0;
  while (covered < f.status_count) {
    if (!r.has(2)) return too_short();
    const uint16_t c = r.u16();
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

Result<Body> parse_body(uint8_t type, uint8_t count, std::span<const uint8_t> body) {
  wire::Reader r(body);
  switch (type) {
    case kSenderReportType: {
      if (!r.has(24)) return too_short();
      SenderReport sr;
      sr.ssrc = r.u32();
      sr.ntp_time = r.u64();
      sr.rtp_time = r.u32();
      sr.packet_count = r.u32();
      sr.octet_count = r.u32();
      sr.reports = QS_TRY(read_reports(r, count));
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
        if (!r.has(8)) return too_short();
        if (body.size() % 4) return rtcp_error("generic NACK with a partial item");
        GenericNack n;
        n.sender_ssrc = r.u32();
        n.media_ssrc = r.u32();
        while (r.remaining()) {
          const uint16_t id = r.u16();
          n.pairs.push_back(NackPair{id, r.u16()});
        }
        return Body(std::move(n));
      }
      if (count == kTransportCcFmt) return parse_twcc(r);
      break;
    case kPayloadFeedbackType:
      if (count == kPliFmt) {
        if (body.size() != 8)
          return rtcp_error(fmt::format("picture loss indication of {} bytes, expected 8", body.size()));
        PictureLossIndication p;
        p.sender_ssrc = r.u32();
        p.media_ssrc = r.u32();
        return Body(p);
      }
      if (count == kFirFmt) {
        if (!r.has(8)) return too_short();
        if ((body.size() - 8) % 8) return rtcp_error("full intra request with a partial entry");
        FullIntraRequest fir;
        fir.sender_ssrc = r.u32();
        fir.media_ssrc = r.u32();
        while (r.remaining()) {
          FirEntry e;
          e.ssrc = r.u32();
          e.sequence_number = r.u8();
          e.reserved = r.u24();
          fir.entries.push_back(e);
        }
        return Body(std::move(fir));
      }
      break;
    default:
      break;
  }
  return Body(UnknownPacket{type, count, {body.begin(), body.end()}});
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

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

Result<void> write_twcc(std::vector<uint8_t>& out, const TransportCcFeedback& f) {
  wire::put32(out, f.sender_ssrc);
  wire::put32(out, f.media_ssrc);
  wire::put16(out, f.base_sequence);
  wire::put16(out, f.status_count);
  wire::put24(out, f.reference_time & 0xFFFFFF);
  wire::put8(out, f.feedback_count);
  for (const auto& c : f.chunks) {
    if (auto* run = std::get_if<RunLengthChunk>(&c)) {
      if (run->run_length > 0x1FFF) return fail(Error::InvalidSizeOrStartIndex());
      wire::put16(out, uint16_t(uint16_t(run->symbol) << 13 | run->run_length));
    } else {
      const auto& v = std::get<StatusVectorChunk>(c);
      if (v.symbols.size() != (v.two_bit ? 7u : 14u)) return fail(Error::PacketStatusChunkLength());
      uint16_t word = v.two_bit ? 0xC000 : 0x8000;
      for (size_t i = 0; i < v.symbols.size(); ++i) {
        const unsigned s = unsigned(v.symbols[i]);
        if (!v.two_bit && s > 1) return fail(Error::WrongChunkType());
        word |= v.two_bit ? uint16_t(s << (12 - 2 * i)) : uint16_t(s << (13 - i));
      }
      wire::put16(out, word);
    }
  }
  size_t next = 0;
  for (StatusSymbol s : expand_symbols(f)) {
    if (next >= f.deltas.size()) break;
    if (s == StatusSymbol::SmallDelta) {
      const int16_t d = f.deltas[next++];
      if (d < 0 || d > 255) return fail(Error::DeltaExceedLimit());
      wire::put8(out, uint8_t(d));
    } else if (s == StatusSymbol::LargeDelta) {
      wire::put16(out, uint16_t(f.deltas[next++]));
    }
  }
  if (next != f.deltas.size()) return rtcp_error("transport-wide feedback with more deltas than received statuses");
  wire::put_bytes(out, f.tail);
  return {};
}

Result<void> write_body(std::vector<uint8_t>& out, const Body& body) {
  return std::visit(
      Overload{
          [&](const SenderReport& sr) -> Result<void> {
            wire::put32(out, sr.ssrc);
            wire::put64(out, sr.ntp_time);
            wire::put32(out, sr.rtp_time);
            wire::put32(out, sr.packet_count);
            wire::put32(out, sr.octet_count);
            for (const auto& rr : sr.reports) write_report(out, rr);
            wire::put_bytes(out, sr.profile_extensions);
            return {};
          },
          [&](const ReceiverReport& rr) -> Result<void> {
            wire::put32(out, rr.ssrc);
            for (const auto& b : rr.reports) write_report(out, b);
            wire::put_bytes(out, rr.profile_extensions);
            return {};
          },
          [&](const SourceDescription& sd) -> Result<void> {
            for (const auto& c : sd.chunks) {
              const size_t start = out.size();
              wire::put32(out, c.source);
              for (const auto& item : c.items) {
                if (item.type == 0) return fail(Error::SdesMissingType());
                if (item.text.size() > 255) return fail(Error::SdesTextTooLong());
                wire::put8(out, item.type);
                wire::put8(out, uint8_t(item.text.size()));
                out.insert(out.end(), item.text.begin(), item.text.end());
              }
              wire::put8(out, 0);
              out.resize(out.size() + (4 - (out.size() - start) % 4) % 4, 0);
            }
            return {};
          },
          [&](const Goodbye& bye) -> Result<void> {
            const size_t start = out.size();
            for (uint32_t s : bye.sources) wire::put32(out, s);
            if (bye.reason) {
              if (bye.reason->size() > 255) return fail(Error::ReasonTooLong());
              wire::put8(out, uint8_t(bye.reason->size()));
              out.insert(out.end(), bye.reason->begin(), bye.reason->end());
              out.resize(out.size() + (4 - (out.size() - start) % 4) % 4, 0);
            }
            return {};
          },
          [&](const GenericNack& n) -> Result<void> {
            wire::put32(out, n.sender_ssrc);
            wire::put32(out, n.media_ssrc);
            for (const auto& p : n.pairs) {
              wire::put16(out, p.packet_id);
              wire::put16(out, p.lost_bitmask);
            }
            return {};
          },
          [&](const PictureLossIndication& p) -> Result<void> {
            wire::put32(out, p.sender_ssrc);
            wire::put32(out, p.media_ssrc);
            return {};
          },
          [&](const FullIntraRequest& fir) -> Result<void> {
            wire::put32(out, fir.sender_ssrc);
            wire::put32(out, fir.media_ssrc);
            for (const auto& e : fir.entries) {
              wire::put32(out, e.ssrc);
              wire::put8(out, e.sequence_number);
              wire::put24(out, e.reserved & 0xFFFFFF);
            }
            return {};
          },
          [&](const TransportCcFeedback& f) -> Result<void> { return write_twcc(out, f); },
          [&](const UnknownPacket& u) -> Result<void> {
            wire::put_bytes(out, u.body);
            return {};
          },
      },
      body);
}

}  // namespace

int32_t ReceptionReport::lost_packets() const {
  const uint32_t v = cumulative_lost & 0xFFFFFF;
  return (v & 0x800000) ? int32_t(v) - 0x1000000 : int32_t(v);
}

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

Result<void> Packet::serialize_into(std::vector<uint8_t>& out) const {
  const uint8_t c = count();
  if (c > 31) {
    if (as<SenderReport>() || as<ReceiverReport>()) return fail(Error::TooManyReports());
    if (as<SourceDescription>()) return fail(Error::TooManyChunks());
    if (as<Goodbye>()) return fail(Error::TooManySources());
    return fail(Error::InvalidHeader());
  }
  const size_t start = out.size();
  out.resize(start + 4);
  if (auto ok = write_body(out, body); !ok) {
    out.resize(start);
    return ok;
  }
  const size_t body_size = out.size() - start - 4;
  if (padding.empty()) {
    const size_t pad = (4 - body_size % 4) % 4;
    if (pad) {
      out.resize(out.size() + pad, 0);
      out.back() = uint8_t(pad);
    }
  } else {
    if (padding.back() != padding.size() || (body_size + padding.size()) % 4) {
      out.resize(start);
      return fail(Error::WrongPadding());
    }
    wire::put_bytes(out, padding);
  }
  const size_t words = (out.size() - start) / 4 - 1;
  if (words > 0xFFFF) {
    out.resize(start);
    return rtcp_error("packet longer than 65536 words");
  }
  const bool padded = out.size() - start - 4 != body_size;
  out[start] = uint8_t(0x80 | (padded ? 0x20 : 0) | c);
  out[start + 1] = type();
  wire::set16(out, start + 2, uint16_t(words));
  return {};
}

Result<Compound> parse(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return fail(Error::EmptyCompound());
  Compound out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) return fail(Error::HeaderTooSmall());
    const uint8_t b0 = bytes[pos];
    if ((b0 >> 6) != 2) return fail(Error::BadVersion());
    const uint8_t type = bytes[pos + 1];
    const size_t total = (size_t(wire::get16(bytes, pos + 2)) + 1) * 4;
    if (bytes.size() - pos < total) return too_short();
    auto body = bytes.subspan(pos + 4, total - 4);
    Packet p;
    if (b0 & 0x20) {
      if (body.empty()) return fail(Error::WrongPadding());
      const size_t n = body.back();
      if (n == 0 || n > body.size()) return fail(Error::WrongPadding());
      p.padding.assign(body.end() - long(n), body.end());
      body = body.first(body.size() - n);
    }
    p.body = QS_TRY(parse_body(type, b0 & 0x1F, body));
    out.push_back(std::move(p));
    pos += total;
  }
  return out;
}

Result<std::vector<uint8_t>> serialize(const Compound& packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets)
    if (auto ok = p.serialize_into(out); !ok) return fail(ok.error());
  return out;
}

}  // namespace qs::rtp::rtcp
