/*
 * Protects and unprotects RTP and RTCP packets in place, with one libsrtp context per session.
 * Session::create checks the key material and the window, then builds a context that accepts
 * packets of whatever SSRC turns up. The four packet methods check direction and least size, then
 * run their libsrtp call through in_place, which manages the buffer's length. Unprotecting first
 * copies the packet into Impl::backup and swaps it back on failure. The context and that buffer
 * change from call to call, which is why calls on one session must not overlap.
 */
#include "transport/srtp/session.h"

#include <srtp2/srtp.h>

#include <mutex>

#include <fmt/core.h>

#include "base/byte_order.h"

namespace qs::srtp {

namespace {

// The fixed part of an RTP header. The size checks against it also cover the later reads of the
// sequence number at byte 2 and the SSRC at byte 8.
constexpr std::size_t kRtpHeader = 12;
// The RTCP header with the sender's SSRC, which sits at byte 4.
constexpr std::size_t kRtcpHeader = 8;
// SRTCP adds the 4-byte E flag and index to what SRTP adds.
constexpr std::size_t kMaxSrtcpTrailer = SRTP_MAX_TRAILER_LEN + 4;

const char* status_name(srtp_err_status_t s) {
  switch (s) {
    case srtp_err_status_ok: return "ok";
    case srtp_err_status_fail: return "failure";
    case srtp_err_status_bad_param: return "bad parameter";
    case srtp_err_status_alloc_fail: return "allocation failed";
    case srtp_err_status_init_fail: return "initialisation failed";
    case srtp_err_status_auth_fail: return "authentication failed";
    case srtp_err_status_cipher_fail: return "cipher failed";
    case srtp_err_status_replay_fail: return "replayed packet";
    case srtp_err_status_replay_old: return "packet older than the replay window";
    case srtp_err_status_no_ctx: return "no context for the SSRC";
    case srtp_err_status_parse_err: return "malformed packet";
    case srtp_err_status_key_expired: return "key expired";
    // Codes without a case stay distinguishable, since libsrtp_error prints the number next to
    // this name.
    default: return "error";
  }
}

error::Error libsrtp_error(const char* what, srtp_err_status_t s) {
  return error::Error::OtherSrtpErr(fmt::format("{}: libsrtp: {} ({})", what, status_name(s), static_cast<int>(s)));
}

// libsrtp's process-wide set-up, done once and never undone (sessions may
// live until the process ends).
srtp_err_status_t ensure_initialised() {
  // A local static is initialised once even when several threads arrive together. The status is
  // kept, so a failed set-up is reported to later callers too and not tried again.
  static srtp_err_status_t status = srtp_init();
  return status;
}

using big_endian::get16;
using big_endian::get32;

}  // namespace

struct Session::Impl {
  Direction direction;
  Profile profile;
  srtp_t ctx = nullptr;
  // The packet as received, to put back when unprotecting fails (libsrtp
  // may have decrypted part of it in place by then).
  Bytes backup;
  ~Impl() {
    if (ctx) srtp_dealloc(ctx);
  }

  // The SRTCP index of a protected packet: the word before the
  // authentication tag (AES-CM with HMAC-SHA1-80), or the last word (AEAD,
  // whose tag sits inside the encrypted part), without the E flag.
  std::uint64_t srtcp_index(const Bytes& p) const {
    // In a 60-byte packet the index starts at byte 46 with the 10-byte tag (60 - 10 - 4) and at
    // byte 56 with AEAD. The mask removes the E flag: 0x80000005 gives 5.
    const std::size_t tag = profile == Profile::aes128_cm_sha1_80 ? 10 : 0;
    // unprotect_rtcp lets through packets from 9 bytes, so the subtraction below needs this guard.
    // The index is used only in the replay error, where 0 stands for a packet too short to hold
    // one.
    if (p.size() < kRtcpHeader + tag + 4) return 0;
    return get32(p, p.size() - tag - 4) & 0x7fffffffu;
  }
};

error::Result<Session> Session::create(Direction direction, Profile profile, ByteView master_key,
                                       ByteView master_salt, Options options) {
  // Both lengths are checked before the copies into the fixed buffer below; key_len is also the
  // offset at which the salt starts.
  const std::size_t key_len = dtls::key_length(profile), salt_len = dtls::salt_length(profile);
  if (master_key.size() != key_len) return qs::unexpected(error::Error::SrtpMasterKeyLength(key_len, master_key.size()));
  if (master_salt.size() != salt_len) return qs::unexpected(error::Error::SrtpSaltLength(salt_len, master_salt.size()));
  // A window of 0 is refused as well, although libsrtp would take it as a request for its own
  // default.
  if (options.replay_window < 64 || options.replay_window > 0x7fff)
    return qs::unexpected(
        error::Error::OtherSrtpErr(fmt::format("replay window {} is outside 64..32767", options.replay_window)));
  if (auto s = ensure_initialised(); s != srtp_err_status_ok)
    return qs::unexpected(libsrtp_error("initialising", s));

  srtp_policy_t policy{};
  switch (profile) {
    case Profile::aes128_cm_sha1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
      break;
    case Profile::aead_aes_128_gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
      break;
  }
  // libsrtp takes the master key and salt as one buffer.
  std::uint8_t key_and_salt[SRTP_MAX_KEY_LEN] = {};
  std::copy(master_key.begin(), master_key.end(), key_and_salt);
  std::copy(master_salt.begin(), master_salt.end(), key_and_salt + key_len);
  policy.key = key_and_salt;
  // A wildcard instead of one SSRC: libsrtp sets up a stream of its own, with its own replay
  // state, when a new SSRC first appears.
  policy.ssrc.type = direction == Direction::outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.window_size = options.replay_window;
  policy.allow_repeat_tx = options.allow_repeat_tx ? 1 : 0;
  policy.next = nullptr;

  auto impl = std::make_unique<Impl>();
  impl->direction = direction;
  impl->profile = profile;
  const srtp_err_status_t s = srtp_create(&impl->ctx, &policy);
  // srtp_create reads the key through policy.key, so the buffer may be cleared only after it.
  // Doing so before the status check covers the failure path too.
  std::fill(std::begin(key_and_salt), std::end(key_and_salt), std::uint8_t{0});
  if (s != srtp_err_status_ok) {
    // With a null context ~Impl skips srtp_dealloc, as there is no session to release.
    impl->ctx = nullptr;
    return qs::unexpected(libsrtp_error("creating the session", s));
  }
  return Session(std::move(impl));
}

// These members are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from session has no Impl and may only be assigned to or destroyed.
Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Direction Session::direction() const { return impl_->direction; }
Profile Session::profile() const { return impl_->profile; }

namespace {

// Runs one libsrtp call on `packet` in place, with room for what it adds.
template <class Fn>
srtp_err_status_t in_place(Bytes& packet, std::size_t room, Fn fn) {
  const std::size_t original = packet.size();
  // Growing may move the storage, so data() is taken afterwards. A 100-byte RTP packet that gains
  // a 10-byte tag is first enlarged by `room`, then cut to the 110 that libsrtp reports in `len`.
  // On failure only the length is restored here, not the bytes.
  packet.resize(original + room);
  int len = static_cast<int>(original);
  const srtp_err_status_t s = fn(packet.data(), &len);
  packet.resize(s == srtp_err_status_ok ? static_cast<std::size_t>(len) : original);
  return s;
}

}  // namespace

error::Result<void> Session::protect_rtp(Bytes& packet) {
  if (impl_->direction != Direction::outbound)
    return qs::unexpected(error::Error::OtherSrtpErr("protect on an inbound session"));
  if (packet.size() < kRtpHeader) return qs::unexpected(error::Error::ErrTooShortRtp());
  const auto s = in_place(packet, SRTP_MAX_TRAILER_LEN,
                          [&](std::uint8_t* p, int* len) { return srtp_protect(impl_->ctx, p, len); });
  if (s == srtp_err_status_ok) return {};
  // libsrtp keeps a replay window for sending too. allow_repeat_tx lets a repeat inside it
  // through, but a sequence number older than the window still ends here.
  if (s == srtp_err_status_replay_fail || s == srtp_err_status_replay_old)
    return qs::unexpected(error::Error::SrtpSsrcDuplicated(get32(packet, 8), get16(packet, 2)));
  return qs::unexpected(libsrtp_error("protecting RTP", s));
}

error::Result<void> Session::protect_rtcp(Bytes& packet) {
  if (impl_->direction != Direction::outbound)
    return qs::unexpected(error::Error::OtherSrtpErr("protect on an inbound session"));
  if (packet.size() < kRtcpHeader) return qs::unexpected(error::Error::ErrTooShortRtcp());
  const auto s = in_place(packet, kMaxSrtcpTrailer,
                          [&](std::uint8_t* p, int* len) { return srtp_protect_rtcp(impl_->ctx, p, len); });
  // No replay case is needed: libsrtp numbers outgoing SRTCP packets itself, counting up.
  if (s == srtp_err_status_ok) return {};
  return qs::unexpected(libsrtp_error("protecting RTCP", s));
}

error::Result<void> Session::unprotect_rtp(Bytes& packet) {
  if (impl_->direction != Direction::inbound)
    return qs::unexpected(error::Error::OtherSrtpErr("unprotect on an outbound session"));
  if (packet.size() <= kRtpHeader) return qs::unexpected(error::Error::SrtpTooSmall(packet.size(), kRtpHeader));
  impl_->backup.assign(packet.begin(), packet.end());
  const auto s = in_place(packet, 0, [&](std::uint8_t* p, int* len) { return srtp_unprotect(impl_->ctx, p, len); });
  // Swapping restores the received bytes without another copy, but gives `packet` other storage,
  // so pointers into it are invalid after a failure. It comes before the switch, whose replay
  // errors read the header from `packet`.
  if (s != srtp_err_status_ok) packet.swap(impl_->backup);
  switch (s) {
    case srtp_err_status_ok: return {};
    case srtp_err_status_auth_fail: return qs::unexpected(error::Error::RtpFailedToVerifyAuthTag());
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return qs::unexpected(error::Error::SrtpSsrcDuplicated(get32(packet, 8), get16(packet, 2)));
    default: return qs::unexpected(libsrtp_error("unprotecting RTP", s));
  }
}

error::Result<void> Session::unprotect_rtcp(Bytes& packet) {
  if (impl_->direction != Direction::inbound)
    return qs::unexpected(error::Error::OtherSrtpErr("unprotect on an outbound session"));
  if (packet.size() <= kRtcpHeader) return qs::unexpected(error::Error::SrtcpTooSmall(packet.size(), kRtcpHeader));
  // Read while the trailer is still in place, since libsrtp cuts it off on success.
  const std::uint64_t index = impl_->srtcp_index(packet);
  impl_->backup.assign(packet.begin(), packet.end());
  const auto s =
      in_place(packet, 0, [&](std::uint8_t* p, int* len) { return srtp_unprotect_rtcp(impl_->ctx, p, len); });
  if (s != srtp_err_status_ok) packet.swap(impl_->backup);
  switch (s) {
    case srtp_err_status_ok: return {};
    case srtp_err_status_auth_fail: return qs::unexpected(error::Error::RtcpFailedToVerifyAuthTag());
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return qs::unexpected(error::Error::SrtcpSsrcDuplicated(get32(packet, 4), index));
    default: return qs::unexpected(libsrtp_error("unprotecting RTCP", s));
  }
}

error::Result<Context> Context::from_keys(const dtls::SrtpKeys& keys, Options options) {
  auto out = Session::create(Direction::outbound, keys.profile, keys.local_key, keys.local_salt, options);
  if (!out) return qs::unexpected(std::move(out).error());
  // If this fails, `out` releases the outbound session on return, so the caller never gets half a
  // context.
  auto in = Session::create(Direction::inbound, keys.profile, keys.remote_key, keys.remote_salt, options);
  if (!in) return qs::unexpected(std::move(in).error());
  return Context{std::move(*out), std::move(*in)};
}

// The SRTCP figure is the larger of the two, so it covers RTP as well.
std::size_t max_overhead() { return kMaxSrtcpTrailer; }

}  // namespace qs::srtp
