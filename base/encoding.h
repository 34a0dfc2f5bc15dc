// Strict text encodings of bytes: Base64 (standard alphabet with canonical
// padding, and URL-safe without padding) and hexadecimal; the form encoding
// of query texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qs {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Standard alphabet, padded with '=' to a multiple of four characters.
std::string base64_encode(ByteView data);
// Accepts only the canonical form: length a multiple of four, exactly the
// padding the length needs, unused trailing bits zero, no whitespace.
Result<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet ('-' and '_'), no padding.
std::string base64url_encode(ByteView data);
// Accepts only the canonical unpadded form.
Result<Bytes> base64url_decode(std::string_view text);

// Lower-case hexadecimal.
std::string hex_encode(ByteView data);
// Upper-case hexadecimal with `separator` between the bytes ("AB:CD:EF" for
// ':', the form of certificate fingerprints).
std::string hex_encode_upper(ByteView data, char separator);
// Accepts upper- and lower-case digits; refuses odd lengths and other characters.
Result<Bytes> hex_decode(std::string_view text);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay,
// a space becomes "+", every other byte "%XY" (upper-case digits).
std::string form_urlencode(std::string_view text);
// The reverse: "+" is a space, "%XY" the byte XY; a "%" not followed by two
// hex digits stays as it is.
std::string form_urldecode(std::string_view text);

// Cryptographically strong random bytes from OpenSSL.
Result<void> fill_random(std::span<std::uint8_t> out);
Result<Bytes> random_bytes(std::size_t n);
// The same for callers that cannot go on without them (association tags and
// cookies, credentials, keys): when the generator fails, nothing unpredictable
// is left to hand out, so the program stops with a message on stderr.
void fill_random_or_abort(std::span<std::uint8_t> out);

}  // namespace qs
