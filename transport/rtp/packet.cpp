/*
 * Reads RTP packets from bytes, edits their header extensions and writes them back. Parsing goes
 * through the fixed header, CSRCs, extension block and padding in wire order, and what remains is
 * the payload. Padding between extension elements and the unparsed end of the block are kept, so
 * that an unedited packet can be written with the same layout. The size calculation and the writer
 * must count the same bytes, since the block's length field is written before its elements.
 */
#include "transport/rtp/packet.h"

#include <algorithm>

#include "transport/rtp/wire.h"

namespace qs::rtp {
namespace {

// The low four bits of the two-byte profile are left to the application by RFC 8285, so they are
// masked out of the comparison.
bool is_two_byte_profile(uint16_t profile) { return (profile & 0xFFF0) == kTwoByteProfile; }

// In the one-byte form id 0 marks padding and 15 means stop. The length nibble stores the size
// minus one, so it covers 1 to 16 bytes and cannot express an empty value.
bool fits_one_byte(uint8_t id, size_t size) { return id >= 1 && id <= 14 && size >= 1 && size <= 16; }

// Parses the elements of an RFC 8285 block.
error::Result<void> parse_elements(std::span<const uint8_t> block, bool one_byte, Header& h) {
  size_t pos = 0;
  uint32_t pad = 0;
  while (pos < block.size()) {
    const uint8_t b = block[pos];
    if (b == 0) {
      // Zero bytes are counted and credited to the next element, which lets the writer put the
      // same gap back in front of it.
      ++pad;
      ++pos;
      continue;
    }
    HeaderExtension e;
    e.padding_before = pad;
    size_t len;
    size_t head;
    if (one_byte) {
      e.id = b >> 4;
      if (e.id == 0)
        return qs::unexpected(
            error::Error::OtherRtpErr("one-byte header extension element with id 0 and a nonzero length"));
      if (e.id == 15) break;  // stop: the rest of the block is kept as it is
      len = (b & 0x0F) + 1u;
      head = 1;
    } else {
      if (pos + 2 > block.size()) return qs::unexpected(error::Error::ErrHeaderSizeInsufficientForExtension());
      e.id = b;
      len = block[pos + 1];
      head = 2;
    }
    if (pos + head + len > block.size()) return qs::unexpected(error::Error::ErrHeaderSizeInsufficientForExtension());
    e.data.assign(block.begin() + long(pos + head), block.begin() + long(pos + head + len));
    h.extensions.push_back(std::move(e));
    pos += head + len;
    pad = 0;
  }
  // Trailing padding (or the stopped remainder) stays as the tail.
  h.extension_tail.assign(block.begin() + long(pos - std::min<size_t>(pos, pad)), block.end());
  return {};
}

}  // namespace

ExtensionForm Header::extension_form() const {
  if (!has_extension) return ExtensionForm::None;
  if (extension_profile == kOneByteProfile) return ExtensionForm::OneByte;
  if (is_two_byte_profile(extension_profile)) return ExtensionForm::TwoByte;
  return ExtensionForm::Other;
}

// Returns a view into the stored element, valid only until that element is changed or removed. An
// element with empty data gives an empty span, not nullopt.
std::optional<std::span<const uint8_t>> Header::extension(uint8_t id) const {
  if (id == 0) return std::nullopt;
  for (const auto& e : extensions)
    if (e.id == id) return std::span<const uint8_t>(e.data);
  return std::nullopt;
}

// Replaces the first element with this id or appends a new one. Each refusal comes before the
// first change, so a failed call leaves the header as it was.
error::Result<void> Header::set_extension(uint8_t id, std::span<const uint8_t> data) {
  if (id == 0) return qs::unexpected(error::Error::ErrRfc8285twoByteHeaderIdrange());
  if (data.size() > 255) return qs::unexpected(error::Error::ErrRfc8285twoByteHeaderSize());
  switch (extension_form()) {
    case ExtensionForm::None:
      has_extension = true;
      extension_profile = fits_one_byte(id, data.size()) ? kOneByteProfile : kTwoByteProfile;
      extensions.clear();
      extension_tail.clear();
      break;
    case ExtensionForm::OneByte:
      if (!fits_one_byte(id, data.size())) {
        // A value such as 20 bytes under id 5 forces the whole block into the two-byte form.
        // Parsed one-byte elements fit there too, but a kept stop element has its meaning only in
        // the one-byte form.
        if (!wire::all_zero(extension_tail))
          return qs::unexpected(error::Error::OtherRtpErr(
              "cannot move a one-byte header extension block with a stop element to the two-byte form"));
        extension_profile = kTwoByteProfile;
      }
      break;
    case ExtensionForm::TwoByte:
      break;
    case ExtensionForm::Other:
      return qs::unexpected(error::Error::ErrRfc3550headerIdrange());
  }
  // An all-zero tail is just alignment padding. It is dropped because the writer pads the block
  // afresh, and old zeros would otherwise follow the new element.
  if (wire::all_zero(extension_tail)) extension_tail.clear();
  for (auto& e : extensions) {
    if (e.id == id) {
      e.data.assign(data.begin(), data.end());
      return {};
    }
  }
  extensions.push_back(HeaderExtension{id, {data.begin(), data.end()}, 0});
  return {};
}

bool Header::remove_extension(uint8_t id) {
  const auto before = extensions.size();
  // Removes duplicates of the id as well. The extension block itself goes only when no elements
  // and no meaningful tail remain.
  std::erase_if(extensions, [id](const HeaderExtension& e) { return e.id == id; });
  if (extensions.size() == before) return false;
  if (wire::all_zero(extension_tail)) extension_tail.clear();
  if (extensions.empty() && extension_tail.empty()) {
    has_extension = false;
    extension_profile = 0;
  }
  return true;
}

namespace {
// Counts the block without its 4-byte preamble, rounded up to whole 32-bit words: 5 bytes of
// content give 8. Elements count only under the RFC 8285 profiles, just as the writer emits them
// only there.
size_t block_size(const Header& h) {
  size_t n = 0;
  const bool one = h.extension_profile == kOneByteProfile;
  const bool rfc8285 = one || is_two_byte_profile(h.extension_profile);
  if (rfc8285)
    for (const auto& e : h.extensions) n += e.padding_before + (one ? 1 : 2) + e.data.size();
  n += h.extension_tail.size();
  return (n + 3) / 4 * 4;
}
}  // namespace

size_t Header::size() const {
  return kFixedHeaderSize + 4 * csrc.size() + (has_extension ? 4 + block_size(*this) : 0);
}

error::Result<Packet> Packet::parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFixedHeaderSize) return qs::unexpected(error::Error::ErrHeaderSizeInsufficient());
  wire::Reader r(bytes);
  const uint8_t b0 = r.u8();
  if ((b0 >> 6) != 2) return qs::unexpected(error::Error::BadVersion());
  const bool has_padding = b0 & 0x20;
  const bool has_extension = b0 & 0x10;
  const size_t cc = b0 & 0x0F;
  const uint8_t b1 = r.u8();
  Packet p;
  Header& h = p.header;
  h.marker = b1 & 0x80;
  h.payload_type = b1 & 0x7F;
  h.sequence_number = r.u16();
  h.timestamp = r.u32();
  h.ssrc = r.u32();
  if (!r.has(4 * cc)) return qs::unexpected(error::Error::ErrHeaderSizeInsufficient());
  for (size_t i = 0; i < cc; ++i) h.csrc.push_back(r.u32());
  if (has_extension) {
    if (!r.has(4)) return qs::unexpected(error::Error::ErrHeaderSizeInsufficientForExtension());
    h.has_extension = true;
    h.extension_profile = r.u16();
    // The length field counts 32-bit words, so 2 means 8 bytes; 0 is a valid empty block.
    const size_t len = size_t(r.u16()) * 4;
    if (!r.has(len)) return qs::unexpected(error::Error::ErrHeaderSizeInsufficientForExtension());
    auto block = r.take(len);
    if (h.extension_profile == kOneByteProfile || is_two_byte_profile(h.extension_profile)) {
      if (auto ok = parse_elements(block, h.extension_profile == kOneByteProfile, h); !ok)
        return qs::unexpected(ok.error());
    } else {
      h.extension_tail.assign(block.begin(), block.end());
    }
  }
  auto rest = r.rest();
  if (has_padding) {
    if (rest.empty())
      return qs::unexpected(error::Error::OtherRtpErr("padding bit set on a packet with nothing after the header"));
    // The last byte counts the padding including itself: with 10 bytes left and a final 4, the
    // payload is 6 bytes. A count equal to everything left gives an empty payload.
    const size_t n = rest.back();
    if (n == 0 || n > rest.size()) return qs::unexpected(error::Error::WrongPadding());
    p.padding.assign(rest.end() - long(n), rest.end());
    rest = rest.first(rest.size() - n);
  }
  p.payload.assign(rest.begin(), rest.end());
  return p;
}

// For n = 4 the padding is 00 00 00 04. Zero removes it, which also clears the padding bit on
// writing.
void Packet::set_padding(uint8_t n) {
  padding.assign(n, 0);
  if (n) padding.back() = n;
}

error::Result<std::vector<uint8_t>> Packet::serialize() const {
  std::vector<uint8_t> out;
  out.reserve(size());
  if (auto ok = serialize_into(out); !ok) return qs::unexpected(ok.error());
  return out;
}

error::Result<void> Packet::serialize_into(std::vector<uint8_t>& out) const {
  const Header& h = header;
  if (h.csrc.size() > 15) return qs::unexpected(error::Error::OtherRtpErr("more than 15 CSRCs"));
  if (h.payload_type > 127) return qs::unexpected(error::Error::WrongPayloadType());
  // The receiver finds the padding through its last byte, so that byte must equal the length; this
  // also caps it at 255.
  if (!padding.empty() && padding.back() != padding.size()) return qs::unexpected(error::Error::WrongPadding());
  // Output is appended after what the caller already has. Later failures cut back to this point,
  // so no partial packet stays behind.
  const size_t start = out.size();
  wire::put8(out, uint8_t(0x80 | (padding.empty() ? 0 : 0x20) | (h.has_extension ? 0x10 : 0) | h.csrc.size()));
  wire::put8(out, uint8_t((h.marker ? 0x80 : 0) | h.payload_type));
  wire::put16(out, h.sequence_number);
  wire::put32(out, h.timestamp);
  wire::put32(out, h.ssrc);
  for (uint32_t c : h.csrc) wire::put32(out, c);
  if (h.has_extension) {
    const size_t words = block_size(h) / 4;
    if (words > 0xFFFF) {
      out.resize(start);
      return qs::unexpected(error::Error::OtherRtpErr("header extension block longer than 65535 words"));
    }
    wire::put16(out, h.extension_profile);
    wire::put16(out, uint16_t(words));
    const size_t block_start = out.size();
    const ExtensionForm form = h.extension_form();
    if (form != ExtensionForm::Other) {
      for (const auto& e : h.extensions) {
        // The profile and elements may have been set directly, without set_extension, so the
        // limits are tested again here.
        if (form == ExtensionForm::OneByte && !fits_one_byte(e.id, e.data.size())) {
          out.resize(start);
          return qs::unexpected(e.id >= 1 && e.id <= 14 ? error::Error::ErrRfc8285oneByteHeaderSize()
                                                        : error::Error::ErrRfc8285oneByteHeaderIdrange());
        }
        if (form == ExtensionForm::TwoByte && (e.id == 0 || e.data.size() > 255)) {
          out.resize(start);
          return qs::unexpected(e.id == 0 ? error::Error::ErrRfc8285twoByteHeaderIdrange()
                                          : error::Error::ErrRfc8285twoByteHeaderSize());
        }
        out.insert(out.end(), e.padding_before, 0);
        if (form == ExtensionForm::OneByte) {
          // Id 1 with 3 bytes of data becomes 0x12.
          wire::put8(out, uint8_t(e.id << 4 | (e.data.size() - 1)));
        } else {
          wire::put8(out, e.id);
          wire::put8(out, uint8_t(e.data.size()));
        }
        wire::put_bytes(out, e.data);
      }
    }
    wire::put_bytes(out, h.extension_tail);
    // Fills the block with zeros up to the length already announced: 5 bytes written and `words` 2
    // add three zeros. If block_size counted less than was written, this would cut data off.
    out.resize(block_start + words * 4, 0);
  }
  wire::put_bytes(out, payload);
  wire::put_bytes(out, padding);
  return {};
}

}  // namespace qs::rtp
