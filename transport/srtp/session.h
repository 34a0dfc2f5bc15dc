// SRTP and SRTCP (RFC 3711, RFC 7714) through libsrtp2: one `Session` per
// direction of a DTLS-SRTP connection, keyed by what the DTLS handshake
// exported (`dtls::SrtpKeys`).
//
//   auto srtp = srtp::Context::from_keys(connected.srtp.value()).value();
//   srtp.outbound.protect_rtp(packet);     // in place; the packet grows
//   srtp.inbound.unprotect_rtp(received);  // in place; the packet shrinks
//
// An outbound session serves every SSRC we send; `allow_repeat_tx` (on by
// default) lets a NACK resend with a sequence number already sent be
// protected again, which must then carry the same payload. An inbound
// session serves every SSRC the peer sends, with a replay window of
// `replay_window` packets per SSRC, so late resends inside it still pass
// once; SRTCP keeps libsrtp's fixed window of 128.
//
// libsrtp is initialised once per process, on the first session. A session
// is used by one thread at a time; different sessions may be used from
// different threads at once.
#pragma once

#include <cstddef>
#include <memory>

#include "base/encoding.h"
#include "transport/dtls/srtp_profile.h"
#include "transport/error.h"

namespace qs::srtp {

using Profile = dtls::SrtpProfile;

struct Options {
  // Packets per SSRC that an inbound session remembers (64..32767).
  std::size_t replay_window = 1024;
  // An outbound session may protect the same sequence number again.
  bool allow_repeat_tx = true;
};

enum class Direction { outbound, inbound };

class Session {
 public:
  // Errors: `SrtpMasterKeyLength` / `SrtpSaltLength` for keys of the wrong
  // size, `OtherSrtpErr` for a window out of range or a libsrtp failure.
  static error::Result<Session> create(Direction direction, Profile profile, ByteView master_key,
                                       ByteView master_salt, Options options = {});

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Outbound only. A packet with `max_overhead()` bytes of spare capacity
  // is protected without moving it. Errors: `ErrTooShortRtp` / `ErrTooShortRtcp`,
  // `SrtpSsrcDuplicated` (a repeat with `allow_repeat_tx` off),
  // `OtherSrtpErr` (wrong direction, libsrtp failure). The packet is left
  // as it was on error.
  error::Result<void> protect_rtp(Bytes& packet);
  error::Result<void> protect_rtcp(Bytes& packet);

  // Inbound only. Errors: `SrtpTooSmall` / `SrtcpTooSmall`,
  // `RtpFailedToVerifyAuthTag` / `RtcpFailedToVerifyAuthTag` (tampered or
  // wrongly keyed), `SrtpSsrcDuplicated` / `SrtcpSsrcDuplicated` (a replay,
  // or older than the window), `OtherSrtpErr`. The packet is left as it
  // was on error.
  error::Result<void> unprotect_rtp(Bytes& packet);
  error::Result<void> unprotect_rtcp(Bytes& packet);

  Direction direction() const;
  Profile profile() const;

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Both directions of one connection.
struct Context {
  Session outbound;
  Session inbound;
  // Outbound from the local key and salt, inbound from the remote ones.
  static error::Result<Context> from_keys(const dtls::SrtpKeys& keys, Options options = {});
};

// The bytes protection adds at most to an RTP or RTCP packet.
std::size_t max_overhead();

}  // namespace qs::srtp
