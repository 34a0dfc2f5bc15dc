/*
 * Joins queued OpenSSL errors into one string, oldest first; draining them keeps stale entries out
 * of later error reports.
 */
#include "transport/dtls/openssl_util.h"

namespace qs::dtls::detail {

std::string take_openssl_errors(const char* fallback) {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

}  // namespace qs::dtls::detail
