/*
 * Creates or loads an X.509 certificate with its private key, and computes and parses certificate
 * fingerprints. `generate` and `from_pem` each fill a new `Impl`, compute its SHA-256 fingerprint
 * last and only then wrap it in a `Certificate`, which holds it as const. Copies therefore share
 * the same OpenSSL objects. Parsed and computed fingerprints have the same letter case, so they
 * can be compared with ==.
 */
#include "transport/dtls/certificate.h"

#include <openssl/pem.h>

#include <array>
#include <cctype>
#include <chrono>

#include "base/ascii.h"
#include "base/crypto.h"
#include "transport/dtls/openssl_util.h"

namespace qs::dtls {

using detail::Owned;
using detail::take_openssl_errors;

namespace {

struct HashInfo {
  std::string_view name;
  crypto::Hash hash;
};
// Names are stored in lower case and `find_hash` compares them exactly, so input has to be folded
// before the lookup, as `Fingerprint::parse` does.
constexpr std::array<HashInfo, 5> kHashes{{
    {"sha-1", crypto::Hash::sha1},
    {"sha-224", crypto::Hash::sha224},
    {"sha-256", crypto::Hash::sha256},
    {"sha-384", crypto::Hash::sha384},
    {"sha-512", crypto::Hash::sha512},
}};

// The result points into the constant table and stays valid; it is null for an unknown name.
const HashInfo* find_hash(std::string_view name) {
  for (const auto& h : kHashes)
    if (h.name == name) return &h;
  return nullptr;
}

// Call it right after the failing step, since the detail comes from OpenSSL's pending errors.
error::Error generation_error(std::string what) {
  return error::Error::CertificateGeneration(
      error::ForeignError("openssl", what + ": " + take_openssl_errors()));
}

// Runs a PEM writer against a memory BIO. The BIO owns the bytes behind `data`, so they are copied
// into the string before it is released. A failure gives an empty string, not an error.
std::string write_pem(int (*write)(BIO*, void*), void* object) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), object) != 1) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

// Both pointers are set in an `Impl` that reaches a `Certificate`, because the two factories
// return an error otherwise; the accessors rely on that.
struct Certificate::Impl {
  Owned<X509> x509;
  Owned<EVP_PKEY> key;
  Fingerprint fingerprint;
};

error::Result<Fingerprint> Fingerprint::parse(std::string_view text) {
  // Splits at the first space. A second space would land in the digits and be refused there.
  const auto space = text.find(' ');
  if (space == std::string_view::npos || space == 0)
    return qs::unexpected(error::Error::ErrSessionDescriptionInvalidFingerprint());
  std::string algorithm = ascii_lowercase(text.substr(0, space));
  const HashInfo* hash = find_hash(algorithm);
  if (!hash) return qs::unexpected(error::Error::ErrUnsupportedFingerprintAlgorithm());
  std::string_view digits = text.substr(space + 1);
  const std::size_t size = crypto::digest_size(hash->hash);
  // A digest of n bytes takes 2n digits and n - 1 colons, 3n - 1 in all: 95 characters for the 32
  // bytes of SHA-256.
  if (digits.size() != size * 3 - 1)
    return qs::unexpected(error::Error::ErrSessionDescriptionInvalidFingerprint());
  std::string value(digits);
  // Each third character (index 2, 5, ...) must be a colon and the others hex digits. The unsigned
  // cast matters because the ctype functions are undefined for negative values; `toupper` leaves
  // colons as they are.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    const bool ok = i % 3 == 2 ? c == ':' : std::isxdigit(c) != 0;
    if (!ok) return qs::unexpected(error::Error::ErrSessionDescriptionInvalidFingerprint());
    value[i] = static_cast<char>(std::toupper(c));
  }
  return Fingerprint{std::move(algorithm), std::move(value)};
}

// Expects the name in lower case. The DTLS connection compares this result with the fingerprints
// the peer announced.
error::Result<Fingerprint> fingerprint_of_der(std::string_view algorithm, ByteView der) {
  const HashInfo* hash = find_hash(algorithm);
  if (!hash) return qs::unexpected(error::Error::ErrUnsupportedFingerprintAlgorithm());
  const auto digest = crypto::digest(hash->hash, der);
  if (!digest) return qs::unexpected(error::Error::ErrFailedToGenerateCertificateFingerprint());
  return Fingerprint{std::string(hash->name), hex_encode_upper(*digest, ':')};
}

namespace {
error::Result<Fingerprint> fingerprint_of(X509* x509) {
  unsigned char* der = nullptr;
  // Given a null pointer, `i2d_X509` allocates the buffer itself, so it has to be released with
  // `OPENSSL_free`, after the digest has been taken.
  const int len = i2d_X509(x509, &der);
  if (len <= 0) {
    take_openssl_errors();
    return qs::unexpected(error::Error::ErrFailedToGenerateCertificateFingerprint());
  }
  auto fp = fingerprint_of_der("sha-256", ByteView(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  return fp;
}
}  // namespace

error::Result<Certificate> Certificate::generate(WallTime now) {
  auto impl = std::make_shared<Impl>();
  impl->key.reset(EVP_EC_gen("P-256"));
  if (!impl->key) return qs::unexpected(generation_error("generating the P-256 key"));
  impl->x509.reset(X509_new());
  X509* x = impl->x509.get();
  if (!x) return qs::unexpected(generation_error("allocating the certificate"));

  // A random positive serial of 64 bits (the top bit clear keeps the DER
  // integer at 8 bytes).
  Owned<BIGNUM> serial(BN_new());
  Owned<ASN1_INTEGER> serial_asn1;
  if (serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1)
    serial_asn1.reset(BN_to_ASN1_INTEGER(serial.get(), nullptr));
  if (!serial_asn1) return qs::unexpected(generation_error("drawing the serial number"));

  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto t = static_cast<time_t>(secs);
  Owned<X509_NAME> name(X509_NAME_new());
  const auto* cn = reinterpret_cast<const unsigned char*>("quillstone");
  // The chain stops at the first failing call. Signing comes last because the signature covers the
  // fields set before it, and its result is tested with > 0 because `X509_sign` returns the
  // signature's size. Using one name as subject and issuer makes the certificate self-signed.
  const bool ok =
      X509_set_version(x, X509_VERSION_3) == 1 && X509_set_serialNumber(x, serial_asn1.get()) == 1 &&
      X509_time_adj_ex(X509_getm_notBefore(x), -1, 0, &t) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(x), 30, 0, &t) != nullptr && name &&
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1 &&
      X509_set_subject_name(x, name.get()) == 1 && X509_set_issuer_name(x, name.get()) == 1 &&
      X509_set_pubkey(x, impl->key.get()) == 1 && X509_sign(x, impl->key.get(), EVP_sha256()) > 0;
  if (!ok) return qs::unexpected(generation_error("building the certificate"));
  // Taken after signing, since the DER encoding that is hashed includes the signature.
  auto fp = fingerprint_of(x);
  if (!fp) return qs::unexpected(std::move(fp).error());
  impl->fingerprint = std::move(*fp);
  return Certificate(std::move(impl));
}

// Unreadable text and a key that does not belong to the certificate end in the same error.
error::Result<Certificate> Certificate::from_pem(std::string_view certificate_pem, std::string_view key_pem) {
  auto impl = std::make_shared<Impl>();
  // These BIOs read the caller's text in place; the explicit length means it needs no terminating
  // zero.
  Owned<BIO> cbio(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  Owned<BIO> kbio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (cbio) impl->x509.reset(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  if (kbio) impl->key.reset(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  if (!impl->x509 || !impl->key || X509_check_private_key(impl->x509.get(), impl->key.get()) != 1) {
    take_openssl_errors();
    return qs::unexpected(error::Error::ErrCertificatePEMFormatError());
  }
  auto fp = fingerprint_of(impl->x509.get());
  if (!fp) return qs::unexpected(std::move(fp).error());
  impl->fingerprint = std::move(*fp);
  return Certificate(std::move(impl));
}

Certificate::Certificate(const Certificate&) = default;
Certificate& Certificate::operator=(const Certificate&) = default;
// A moved-from certificate holds no `Impl`, so its accessors must not be called until it is
// assigned again.
Certificate::Certificate(Certificate&&) noexcept = default;
Certificate& Certificate::operator=(Certificate&&) noexcept = default;
Certificate::~Certificate() = default;

const Fingerprint& Certificate::fingerprint() const { return impl_->fingerprint; }

std::string Certificate::to_pem() const {
  return write_pem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); },
                   impl_->x509.get());
}

std::string Certificate::private_key_pem() const {
  return write_pem(
      [](BIO* b, void* o) {
        // The null cipher means the key is written unencrypted.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
      },
      impl_->key.get());
}

// Both pointers are borrowed: they live as long as some copy of this certificate does, and the
// caller must not free them. The objects are shared between copies, so they must not be modified
// either.
void* Certificate::native_certificate() const { return impl_->x509.get(); }
void* Certificate::native_private_key() const { return impl_->key.get(); }

}  // namespace qs::dtls
