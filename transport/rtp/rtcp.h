// RTCP packets (RFC 3550) and the feedback messages the sessions use:
// generic NACK (RFC 4585), picture loss indication, full intra request
// (RFC 5104) and transport-wide congestion-control feedback
// (draft-holmer-rmcat-transport-wide-cc-extensions-01). Packets of other
// types keep their bytes. A parsed compound packet serialises back to the
// bytes it came from.
//
// Every packet starts with the common header:
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |V=2|P| count/FMT |      PT       |  length (words - 1)           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Transport-wide feedback (PT 205, FMT 15):
//  | sender SSRC | media SSRC | base seq (16) | status count (16) |
//  | reference time (24, x 64 ms) | feedback count (8) |
//  | packet status chunks (16 bits each) ... | receive deltas ... |
//   run-length chunk:    0 | symbol:2 | run length:13
//   status vector chunk: 1 | 0 | 14 one-bit symbols   or   1 | 1 | 7 two-bit symbols
//   symbols: 0 not received, 1 received with a small delta (u8),
//            2 received with a large or negative delta (i16), 3 reserved;
//   deltas in units of 250 us.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "transport/error.h"

namespace qs::rtp::rtcp {

inline constexpr uint8_t kSenderReportType = 200;
inline constexpr uint8_t kReceiverReportType = 201;
inline constexpr uint8_t kSourceDescriptionType = 202;
inline constexpr uint8_t kGoodbyeType = 203;
inline constexpr uint8_t kTransportFeedbackType = 205;
inline constexpr uint8_t kPayloadFeedbackType = 206;

struct ReceptionReport {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  uint32_t cumulative_lost = 0;  // 24 bits as sent (signed: see lost_packets())
  uint32_t highest_sequence = 0;  // extended highest sequence number received
  uint32_t jitter = 0;
  uint32_t last_sender_report = 0;  // middle 32 bits of the last SR's NTP time
  uint32_t delay_since_last_sender_report = 0;  // units of 1/65536 s

  int32_t lost_packets() const;
  // Stores `lost` clamped to the signed 24-bit range.
  void set_lost_packets(int64_t lost);
  friend bool operator==(const ReceptionReport&, const ReceptionReport&) = default;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;
  std::vector<uint8_t> profile_extensions;
  friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;
  std::vector<uint8_t> profile_extensions;
  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

enum class SdesType : uint8_t { Cname = 1, Name, Email, Phone, Location, Tool, Note, Private };

struct SdesItem {
  uint8_t type = 1;
  std::string text;  // up to 255 bytes
  friend bool operator==(const SdesItem&, const SdesItem&) = default;
};
struct SdesChunk {
  uint32_t source = 0;
  std::vector<SdesItem> items;
  friend bool operator==(const SdesChunk&, const SdesChunk&) = default;
};
struct SourceDescription {
  std::vector<SdesChunk> chunks;
  friend bool operator==(const SourceDescription&, const SourceDescription&) = default;
};

struct Goodbye {
  std::vector<uint32_t> sources;
  std::optional<std::string> reason;
  friend bool operator==(const Goodbye&, const Goodbye&) = default;
};

struct NackPair {
  uint16_t packet_id = 0;
  uint16_t lost_bitmask = 0;  // bit i: packet_id + i + 1 is lost too
  friend bool operator==(const NackPair&, const NackPair&) = default;
};

struct GenericNack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<NackPair> pairs;

  // Every lost sequence number, in item order.
  std::vector<uint16_t> lost() const;
  // Items for `lost`, in the given order (a number joins the current item
  // when it lies 1 to 16 past its packet id).
  static std::vector<NackPair> pairs_for(std::span<const uint16_t> lost);
  friend bool operator==(const GenericNack&, const GenericNack&) = default;
};

struct PictureLossIndication {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  friend bool operator==(const PictureLossIndication&, const PictureLossIndication&) = default;
};

struct FirEntry {
  uint32_t ssrc = 0;
  uint8_t sequence_number = 0;
  uint32_t reserved = 0;  // 24 bits
  friend bool operator==(const FirEntry&, const FirEntry&) = default;
};
struct FullIntraRequest {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<FirEntry> entries;
  friend bool operator==(const FullIntraRequest&, const FullIntraRequest&) = default;
};

enum class StatusSymbol : uint8_t { NotReceived = 0, SmallDelta = 1, LargeDelta = 2, Reserved = 3 };

struct RunLengthChunk {
  StatusSymbol symbol = StatusSymbol::NotReceived;
  uint16_t run_length = 0;  // 13 bits
  friend bool operator==(const RunLengthChunk&, const RunLengthChunk&) = default;
};
struct StatusVectorChunk {
  bool two_bit = false;               // 7 two-bit symbols, else 14 one-bit symbols
  std::vector<StatusSymbol> symbols;  // exactly 7 or 14
  friend bool operator==(const StatusVectorChunk&, const StatusVectorChunk&) = default;
};
using PacketStatusChunk = std::variant<RunLengthChunk, StatusVectorChunk>;

struct TransportCcFeedback {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_sequence = 0;
  uint16_t status_count = 0;
  uint32_t reference_time = 0;  // 24 bits, units of 64 ms
  uint8_t feedback_count = 0;
  std::vector<PacketStatusChunk> chunks;
  std::vector<int16_t> deltas;  // one per received status, 250 us units
  // Bytes after the deltas (other than P-bit padding), kept as sent.
  std::vector<uint8_t> tail;

  // One status per reported packet, in order, with its delta when it has one.
  struct Status {
    uint16_t sequence = 0;
    StatusSymbol symbol = StatusSymbol::NotReceived;
    std::optional<int16_t> delta;
  };
  std::vector<Status> statuses() const;
  friend bool operator==(const TransportCcFeedback&, const TransportCcFeedback&) = default;
};

// Any other packet: its type, its count/FMT field and its body (after the
// common header, without P-bit padding).
struct UnknownPacket {
  uint8_t type = 0;
  uint8_t count = 0;
  std::vector<uint8_t> body;
  friend bool operator==(const UnknownPacket&, const UnknownPacket&) = default;
};

using Body = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, GenericNack,
                          PictureLossIndication, FullIntraRequest, TransportCcFeedback, UnknownPacket>;

struct Packet {
  Body body;
  // P-bit padding as sent (the last byte holds the count); when empty and
  // the body does not end on a 32-bit boundary, serialising adds padding.
  std::vector<uint8_t> padding;

  Packet() = default;
  template <class T, std::enable_if_t<std::is_constructible_v<Body, T&&> &&
                                          !std::is_same_v<std::decay_t<T>, Packet>, int> = 0>
  Packet(T&& b) : body(std::forward<T>(b)) {}

  template <class T>
  const T* as() const { return std::get_if<T>(&body); }
  template <class T>
  T* as() { return std::get_if<T>(&body); }
  // The packet type and count/FMT field it is sent with.
  uint8_t type() const;
  uint8_t count() const;
  // The SSRCs of the media the packet reports on or asks about.
  std::vector<uint32_t> destination_ssrcs() const;

  error::Result<void> serialize_into(std::vector<uint8_t>& out) const;
  friend bool operator==(const Packet&, const Packet&) = default;
};

using Compound = std::vector<Packet>;

// Parses a compound packet (one or more packets back to back). Strict: every
// packet has version 2 and a length inside the buffer, its body the shape of
// its type; fails on an empty buffer.
error::Result<Compound> parse(std::span<const uint8_t> bytes);
error::Result<std::vector<uint8_t>> serialize(const Compound& packets);

}  // namespace qs::rtp::rtcp
