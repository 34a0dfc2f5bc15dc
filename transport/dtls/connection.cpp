// The DTLS connection over OpenSSL. OpenSSL reads and writes through a BIO of
// ours that keeps datagram boundaries (one received datagram per read, one
// record per write; records are packed into datagrams up to the MTU
// afterwards) and that tells us when OpenSSL arms its retransmission timer
// (see "the retransmission timer" below).
#include "transport/dtls/connection.h"

#include <openssl/opensslv.h>
#include <sys/time.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "transport/dtls/log.h"
#include "transport/dtls/openssl_util.h"
#include "transport/dtls/record.h"

// The retransmission timer. OpenSSL keeps the deadline of a lost flight
// itself, against the wall clock, and checks it inside every read as well as
// in DTLSv1_handle_timeout; it offers no call to say "the deadline has
// passed". For retransmission to follow the caller's clock:
//   - the timer callback makes OpenSSL's own timer an hour long, so it never
//     runs out by wall time during a handshake (kOpensslTimerUs);
//   - each time OpenSSL starts or stops its timer it hands the BIO the
//     address of that deadline (BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT, a zero
//     deadline when stopped); we keep the address and set our own deadline
//     on the caller's clock (on_timer_set);
//   - when our deadline passes, we write a long-past time through that
//     address and call DTLSv1_handle_timeout, which then finds the timer run
//     out and sends the flight again (handle_timeout).
// The address is the connection's own field in OpenSSL 3.0 and 3.1 and
// lives as long as the SSL object; 3.2 passes the address of a copy on its
// stack instead, so the hand-over is refused with any other OpenSSL, at
// build time here and at run time in `create`.
static_assert(OPENSSL_VERSION_NUMBER >= 0x30000000L && OPENSSL_VERSION_NUMBER < 0x30200000L,
              "the DTLS retransmission timer hand-over needs OpenSSL 3.0 or 3.1");

namespace qs::dtls {

using detail::Owned;
using detail::take_openssl_errors;

namespace {

constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kExporterLabel = "EXTRACTOR-dtls_srtp";
// OpenSSL's own retransmission timer, in microseconds: an hour.
constexpr unsigned kOpensslTimerUs = 3'600'000'000u;
constexpr std::size_t kReadBuffer = 16384 + 2048;

BIO_METHOD* datagram_bio_method();

}  // namespace

const char* state_name(State s) {
  switch (s) {
    case State::idle: return "idle";
    case State::handshaking: return "handshaking";
    case State::connected: return "connected";
    case State::closed: return "closed";
    case State::failed: return "failed";
  }
  return "";
}

struct Connection::Impl {
  Config config;
  Owned<SSL_CTX> ctx;
  Owned<SSL> ssl;
  State state = State::idle;
  Instant now{};
  std::deque<Output> outputs;
  std::vector<Bytes> written_records;  // by OpenSSL during the current call
  ByteView incoming;                   // the datagram OpenSSL may read now
  bool incoming_taken = true;

  // The retransmission timer (see above): OpenSSL's deadline, and ours
  // (Instant::max() while OpenSSL's timer is stopped).
  timeval* openssl_deadline = nullptr;
  Instant retransmit_at = Instant::max();
  Duration backoff{};
  Instant handshake_deadline = Instant::max();

  // Outcome of the certificate check.
  bool peer_verified = false;
  bool fingerprint_mismatch = false;
  Fingerprint remote_fingerprint;

  Stats stats;

  error::Result<void> init();
  void drive_handshake();
  void read_application_data();
  void handshake_done();
  void fail(error::Error e);
  error::Error ssl_failure(const char* what);
  void flush();
  void on_timer_set(timeval* tv);
  std::size_t min_protected_fragment() const;
  bool check_certificate(X509* cert);
};

namespace {

// --- the datagram BIO --------------------------------------------------------

Connection::Impl* impl_of(BIO* b) { return static_cast<Connection::Impl*>(BIO_get_data(b)); }

int bio_write(BIO* b, const char* data, int len) {
  auto* impl = impl_of(b);
  if (!impl || len < 0) return -1;
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  impl->written_records.emplace_back(p, p + len);
  return len;
}

int bio_read(BIO* b, char* out, int len) {
  auto* impl = impl_of(b);
  BIO_clear_retry_flags(b);
  if (!impl || impl->incoming_taken || len < 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  impl->incoming_taken = true;
  const auto n = std::min(impl->incoming.size(), static_cast<std::size_t>(len));
  std::copy_n(impl->incoming.data(), n, reinterpret_cast<std::uint8_t*>(out));
  return static_cast<int>(n);
}

long bio_ctrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
      if (auto* impl = impl_of(b)) impl->on_timer_set(static_cast<timeval*>(ptr));
      return 1;
    default: return 0;  // no pending bytes, no MTU query, no overhead
  }
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* datagram_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillstone dtls datagrams");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

unsigned openssl_timer_cb(SSL*, unsigned) { return kOpensslTimerUs; }

int verify_certificate(X509_STORE_CTX* store, void* arg) {
  auto* impl = static_cast<Connection::Impl*>(arg);
  if (impl->check_certificate(X509_STORE_CTX_get0_cert(store))) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

std::string srtp_profile_list(const std::vector<SrtpProfile>& profiles) {
  std::string out;
  for (auto p : profiles) {
    if (!out.empty()) out += ':';
    out += profile_name(p);
  }
  return out;
}

}  // namespace

// --- set-up ------------------------------------------------------------------

error::Result<void> Connection::Impl::init() {
  ctx.reset(SSL_CTX_new(DTLS_method()));
  if (!ctx) return qs::unexpected(ssl_failure("creating the DTLS context"));
  SSL_CTX* c = ctx.get();
  const bool ok =
      SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION) == 1 &&
      SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION) == 1 &&
      SSL_CTX_set_cipher_list(c, kCipherList) == 1 && SSL_CTX_set1_groups_list(c, "X25519:P-256:P-384") == 1 &&
      SSL_CTX_use_certificate(c, static_cast<X509*>(config.certificate->native_certificate())) == 1 &&
      SSL_CTX_use_PrivateKey(c, static_cast<EVP_PKEY*>(config.certificate->native_private_key())) == 1 &&
      SSL_CTX_check_private_key(c) == 1 &&
      (config.srtp_profiles.empty() ||
       SSL_CTX_set_tlsext_use_srtp(c, srtp_profile_list(config.srtp_profiles).c_str()) == 0);
  if (!ok) return qs::unexpected(ssl_failure("configuring the DTLS context"));
  SSL_CTX_set_options(c, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_read_ahead(c, 1);
  // The peer's certificate is judged by its fingerprint alone.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(c, verify_certificate, this);

  ssl.reset(SSL_new(c));
  if (!ssl) return qs::unexpected(ssl_failure("creating the DTLS connection"));
  BIO* bio = BIO_new(datagram_bio_method());
  if (!bio) return qs::unexpected(ssl_failure("creating the datagram BIO"));
  BIO_set_data(bio, this);
  SSL_set_bio(ssl.get(), bio, bio);  // one reference, taken by the SSL
  DTLS_set_timer_cb(ssl.get(), openssl_timer_cb);
  if (SSL_set_mtu(ssl.get(), static_cast<long>(config.mtu)) <= 0)  // the MTU on success
    return qs::unexpected(ssl_failure("setting the MTU"));
  if (config.role == Role::client)
    SSL_set_connect_state(ssl.get());
  else
    SSL_set_accept_state(ssl.get());
  backoff = config.initial_retransmit;
  return {};
}

error::Result<Connection> Connection::create(Config config) {
  if (const unsigned long v = OpenSSL_version_num(); v < 0x30000000L || v >= 0x30200000L)
    return qs::unexpected(error::Error::OtherDtlsErr(
        fmt::format("the retransmission timer needs OpenSSL 3.0 or 3.1, not {}", OpenSSL_version(OPENSSL_VERSION))));
  if (!config.certificate) return qs::unexpected(error::Error::ErrNoCertificates());
  if (config.remote_fingerprints.empty())
    return qs::unexpected(error::Error::ErrSessionDescriptionNoFingerprint());
  if (config.require_srtp && config.srtp_profiles.empty())
    return qs::unexpected(error::Error::ErrNoSRTPProtectionProfile());
  if (config.mtu < 300 || config.mtu > 16384)
    return qs::unexpected(error::Error::OtherDtlsErr(fmt::format("MTU {} is outside 300..16384", config.mtu)));
  if (config.initial_retransmit <= Duration::zero() || config.max_retransmit < config.initial_retransmit ||
      config.handshake_timeout <= Duration::zero())
    return qs::unexpected(error::Error::OtherDtlsErr("retransmission times must be positive and ordered"));
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  auto r = impl->init();
  if (!r) return qs::unexpected(std::move(r).error());
  return Connection(std::move(impl));
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// --- driving OpenSSL -----------------------------------------------------------

error::Result<void> Connection::start(Instant now) {
  auto& d = *impl_;
  if (d.state != State::idle) return qs::unexpected(error::Error::ErrInvalidDTLSStart());
  d.now = now;
  d.state = State::handshaking;
  d.handshake_deadline = now + d.config.handshake_timeout;
  QS_DTLS_DEBUG("handshake starts as {}", role_name(d.config.role));
  if (d.config.role == Role::client) d.drive_handshake();
  d.flush();
  return {};
}

error::Result<void> Connection::handle_input(Instant now, ByteView datagram) {
  auto& d = *impl_;
  d.now = now;
  if (d.state == State::idle || d.state == State::closed || d.state == State::failed) {
    ++d.stats.datagrams_dropped;
    return qs::unexpected(d.state == State::idle ? error::Error::ErrDtlsTransportNotStarted()
                                                 : error::Error::ErrConnectionClosed());
  }
  auto records = read_records(datagram);
  if (!records) {
    ++d.stats.datagrams_dropped;
    QS_DTLS_DEBUG("dropped a datagram of {} bytes: {}", datagram.size(), records.error());
    return qs::unexpected(std::move(records).error());
  }
  // OpenSSL takes a protected record too short to hold its cipher's nonce
  // and tag for an internal error and ends the connection; such a record is
  // forged or corrupt, so only the datagram is dropped.
  const std::size_t min_protected = d.min_protected_fragment();
  for (const auto& h : *records)
    if (h.epoch > 0 && h.length < min_protected) {
      ++d.stats.datagrams_dropped;
      QS_DTLS_DEBUG("dropped a datagram with a protected record of {} bytes", h.length);
      return qs::unexpected(error::Error::ErrInvalidPacketLength());
    }
  if (log::enabled("transport::dtls", log::Level::trace))
    for (const auto& h : *records) QS_DTLS_TRACE("received {}", describe(h));
  ++d.stats.datagrams_received;
  d.incoming = datagram;
  d.incoming_taken = false;
  if (d.state == State::handshaking) d.drive_handshake();
  if (d.state == State::connected) d.read_application_data();
  d.incoming = {};
  d.incoming_taken = true;
  d.flush();
  return {};
}

void Connection::handle_timeout(Instant now) {
  auto& d = *impl_;
  d.now = now;
  if (d.state == State::handshaking && now >= d.handshake_deadline) {
    d.fail(error::Error::OtherDtlsErr("the handshake did not finish in time"));
    d.flush();
    return;
  }
  if (now < d.retransmit_at || !d.openssl_deadline) return;
  if (d.state != State::handshaking && d.state != State::connected) return;
  d.backoff = std::min(d.backoff * 2, d.config.max_retransmit);
  *d.openssl_deadline = timeval{1, 0};  // long past: OpenSSL's timer has run out
  d.retransmit_at = Instant::max();     // until OpenSSL starts its timer again
  ERR_clear_error();
  const int r = DTLSv1_handle_timeout(d.ssl.get());
  if (r > 0) {
    ++d.stats.retransmissions;
    QS_DTLS_DEBUG("retransmitted a handshake flight; next wait {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(d.backoff).count());
  } else if (r < 0) {
    d.fail(d.ssl_failure("retransmitting"));
  }
  d.flush();
}

// OpenSSL started (a flight went out) or stopped (the peer answered) its
// timer; `tv` is its deadline.
void Connection::Impl::on_timer_set(timeval* tv) {
  openssl_deadline = tv;
  if (!tv || (tv->tv_sec == 0 && tv->tv_usec == 0)) {
    retransmit_at = Instant::max();
    backoff = config.initial_retransmit;
    return;
  }
  retransmit_at = now + backoff;
}

// Every suite we allow is an AEAD: AES-GCM records carry an 8-byte explicit
// nonce and a 16-byte tag, ChaCha20-Poly1305 records only the tag.
std::size_t Connection::Impl::min_protected_fragment() const {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl.get());
  if (!cipher) cipher = SSL_get_pending_cipher(ssl.get());
  if (cipher && SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305) return 16;
  return 24;
}

// SSL_get_error reads this thread's error queue, so every call starts with
// the queue empty.
void Connection::Impl::drive_handshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl.get());
  if (r == 1) {
    handshake_done();
    return;
  }
  const int e = SSL_get_error(ssl.get(), r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
  fail(ssl_failure("handshake"));
}

void Connection::Impl::handshake_done() {
  if (!peer_verified) {
    fail(error::Error::ErrNoRemoteCertificate());
    return;
  }
  Connected event;
  event.remote_fingerprint = remote_fingerprint;
  const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl.get());
  const auto profile = selected ? profile_from_id(static_cast<std::uint16_t>(selected->id)) : std::nullopt;
  if (profile) {
    const std::size_t k = key_length(*profile), s = salt_length(*profile);
    Bytes material(2 * (k + s));
    if (SSL_export_keying_material(ssl.get(), material.data(), material.size(), kExporterLabel,
                                   std::char_traits<char>::length(kExporterLabel), nullptr, 0, 0) != 1) {
      take_openssl_errors();
      fail(error::Error::ErrDtlsKeyExtractionFailed());
      return;
    }
    const auto part = [&](std::size_t off, std::size_t len) {
      return Bytes(material.begin() + static_cast<std::ptrdiff_t>(off),
                   material.begin() + static_cast<std::ptrdiff_t>(off + len));
    };
    Bytes client_key = part(0, k), server_key = part(k, k);
    Bytes client_salt = part(2 * k, s), server_salt = part(2 * k + s, s);
    SrtpKeys keys;
    keys.profile = *profile;
    const bool client = config.role == Role::client;
    keys.local_key = client ? client_key : server_key;
    keys.remote_key = client ? server_key : client_key;
    keys.local_salt = client ? client_salt : server_salt;
    keys.remote_salt = client ? server_salt : client_salt;
    OPENSSL_cleanse(material.data(), material.size());
    event.profile = *profile;
    event.srtp = std::move(keys);
  } else if (config.require_srtp) {
    fail(config.role == Role::client ? error::Error::ErrRequestedButNoSrtpExtension()
                                     : error::Error::ErrServerNoMatchingSrtpProfile());
    return;
  }
  state = State::connected;
  handshake_deadline = Instant::max();
  QS_DTLS_DEBUG("connected as {} ({}, {})", role_name(config.role), SSL_get_cipher_name(ssl.get()),
                profile ? profile_name(*profile) : "no SRTP");
  outputs.emplace_back(std::move(event));
}

void Connection::Impl::read_application_data() {
  std::uint8_t buf[kReadBuffer];
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n > 0) {
      outputs.emplace_back(ApplicationData{Bytes(buf, buf + n)});
      continue;
    }
    const int e = SSL_get_error(ssl.get(), n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    if (e == SSL_ERROR_ZERO_RETURN) {
      QS_DTLS_DEBUG("the peer closed the connection");
      // Answer the peer's close_notify with ours.
      SSL_shutdown(ssl.get());
      take_openssl_errors();
      state = State::closed;
      outputs.emplace_back(Closed{});
      return;
    }
    fail(ssl_failure("reading"));
    return;
  }
}

bool Connection::Impl::check_certificate(X509* cert) {
  if (!cert) return false;
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return false;
  const ByteView view(der, static_cast<std::size_t>(len));
  bool match = false;
  for (const auto& expected : config.remote_fingerprints) {
    auto got = fingerprint_of_der(expected.algorithm, view);
    if (got && *got == expected) match = true;
  }
  auto sha256 = fingerprint_of_der("sha-256", view);
  OPENSSL_free(der);
  if (!match || !sha256) {
    fingerprint_mismatch = true;
    QS_DTLS_WARN("the peer's certificate matches no fingerprint of its session description");
    return false;
  }
  peer_verified = true;
  remote_fingerprint = std::move(*sha256);
  return true;
}

error::Error Connection::Impl::ssl_failure(const char* what) {
  const unsigned long first = ERR_peek_error();
  std::string detail = take_openssl_errors();
  if (fingerprint_mismatch) return error::Error::ErrNoMatchingCertificateFingerprint();
  if (ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
    return error::Error::ErrNoRemoteCertificate();
  return error::Error::OtherDtlsErr(fmt::format("{}: {}", what, detail));
}

void Connection::Impl::fail(error::Error e) {
  take_openssl_errors();
  if (state == State::failed) return;
  QS_DTLS_DEBUG("failed: {}", e);
  state = State::failed;
  retransmit_at = Instant::max();
  handshake_deadline = Instant::max();
  outputs.emplace_back(Failed{std::move(e)});
}

// Packs the records OpenSSL wrote into as few datagrams as the MTU allows.
void Connection::Impl::flush() {
  Bytes datagram;
  for (auto& record : written_records) {
    if (!datagram.empty() && datagram.size() + record.size() > config.mtu) {
      outputs.emplace_back(Transmit{std::move(datagram)});
      ++stats.datagrams_sent;
      datagram.clear();
    }
    datagram.insert(datagram.end(), record.begin(), record.end());
  }
  if (!datagram.empty()) {
    outputs.emplace_back(Transmit{std::move(datagram)});
    ++stats.datagrams_sent;
  }
  written_records.clear();
}

// --- the caller's side -----------------------------------------------------------

Output Connection::poll_output() {
  auto& d = *impl_;
  if (!d.outputs.empty()) {
    Output out = std::move(d.outputs.front());
    d.outputs.pop_front();
    return out;
  }
  Instant at = Instant::max();
  if (d.state == State::handshaking || d.state == State::connected) {
    at = std::min(d.retransmit_at, d.handshake_deadline);
  }
  return Timeout{at};
}

error::Result<void> Connection::send(ByteView data) {
  auto& d = *impl_;
  if (d.state == State::idle || d.state == State::handshaking)
    return qs::unexpected(error::Error::ErrHandshakeInProgress());
  if (d.state != State::connected) return qs::unexpected(error::Error::ErrConnectionClosed());
  const std::size_t limit = max_application_data();
  if (data.size() > limit)
    return qs::unexpected(error::Error::OtherDtlsErr(
        fmt::format("{} bytes of application data exceed the {} that fit a datagram", data.size(), limit)));
  if (data.empty()) return {};
  ERR_clear_error();
  const int r = SSL_write(d.ssl.get(), data.data(), static_cast<int>(data.size()));
  if (r <= 0) {
    auto e = d.ssl_failure("sending");
    d.flush();
    return qs::unexpected(std::move(e));
  }
  d.flush();
  return {};
}

void Connection::close() {
  auto& d = *impl_;
  if (d.state == State::handshaking || d.state == State::connected) {
    SSL_shutdown(d.ssl.get());
    take_openssl_errors();
    d.flush();
  }
  if (d.state != State::failed) d.state = State::closed;
  d.retransmit_at = Instant::max();
  d.handshake_deadline = Instant::max();
}

State Connection::state() const { return impl_->state; }
Role Connection::role() const { return impl_->config.role; }
const Fingerprint& Connection::local_fingerprint() const { return impl_->config.certificate->fingerprint(); }
std::size_t Connection::max_application_data() const {
  if (impl_->state != State::connected) return 0;
  return DTLS_get_data_mtu(impl_->ssl.get());
}
Stats Connection::stats() const { return impl_->stats; }

}  // namespace qs::dtls
