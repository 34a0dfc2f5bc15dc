// RTP packets (RFC 3550) with header extensions in the one-byte and two-byte
// forms (RFC 8285). Parsing is strict; a parsed packet serialises back to the
// very bytes it came from (element padding, the bytes after an id-15 stop,
// the padding bytes themselves), and the setters change only what they name.
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |V=2|P|X|  CC   |M|     PT      |       sequence number         |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                           timestamp                           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                             SSRC                              |
//  +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//  |                  CSRC list (CC entries)                       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |   profile (0xBEDE, 0x100x)    |  length (32-bit words)        |  X = 1
//  |        extension elements, padding ...                        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  payload ...                  | padding ... | padding count   |  P = 1
//
// One-byte elements: [id:4 | len-1:4] data (id 1-14, 1-16 bytes; id 15
// stops parsing). Two-byte elements: [id:8][len:8] data (id 1-255, 0-255
// bytes). A zero byte between elements is padding in both forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transport/error.h"

namespace qs::rtp {

inline constexpr uint16_t kOneByteProfile = 0xBEDE;
inline constexpr uint16_t kTwoByteProfile = 0x1000;  // low 4 bits: application bits
inline constexpr size_t kFixedHeaderSize = 12;

struct HeaderExtension {
  uint8_t id = 0;
  std::vector<uint8_t> data;
  // Padding bytes (zeros) that preceded this element in the received packet.
  uint32_t padding_before = 0;
  friend bool operator==(const HeaderExtension&, const HeaderExtension&) = default;
};

enum class ExtensionForm { None, OneByte, TwoByte, Other };

struct Header {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;

  // The header extension block (the X bit).
  bool has_extension = false;
  uint16_t extension_profile = 0;
  std::vector<HeaderExtension> extensions;
  // Bytes of the block after the last element: trailing padding, everything
  // from an id-15 element on, or the whole block of a profile other than the
  // two RFC 8285 forms.
  std::vector<uint8_t> extension_tail;

  ExtensionForm extension_form() const;
  // The data of the first element with this id, if any.
  std::optional<std::span<const uint8_t>> extension(uint8_t id) const;
  // Sets (replacing in place) or adds an element. A packet without extensions
  // gets the one-byte form when the element fits it, else the two-byte form;
  // a one-byte packet moves to the two-byte form when the new element does
  // not fit the one-byte form. Fails for id 0, a size the form cannot carry,
  // and blocks of other profiles.
  error::Result<void> set_extension(uint8_t id, std::span<const uint8_t> data);
  // Removes every element with this id; true when one was there. The block
  // goes away with its last element.
  bool remove_extension(uint8_t id);

  // Serialised size of the header (fixed part, CSRCs, extension block).
  size_t size() const;

  friend bool operator==(const Header&, const Header&) = default;
};

struct Packet {
  Header header;
  std::vector<uint8_t> payload;
  // The padding bytes as sent (the last one holds their count); empty when
  // the P bit is clear.
  std::vector<uint8_t> padding;

  // Parses one packet; strict: version 2, every length inside the buffer,
  // well-formed extension elements, a padding count from 1 to what follows
  // the header.
  static error::Result<Packet> parse(std::span<const uint8_t> bytes);

  // Sets `n` bytes of padding (zeros and the count); 0 removes it.
  void set_padding(uint8_t n);

  // The serialised size.
  size_t size() const { return header.size() + payload.size() + padding.size(); }
  // The wire bytes. Fails when an element does not fit its form, the block
  // is longer than 65535 words, there are more than 15 CSRCs or the padding
  // bytes do not end in their count.
  error::Result<std::vector<uint8_t>> serialize() const;
  // Appends the wire bytes to `out`.
  error::Result<void> serialize_into(std::vector<uint8_t>& out) const;

  friend bool operator==(const Packet&, const Packet&) = default;
};

}  // namespace qs::rtp
