// Arbitrary text as the values of the SDP "fingerprint" and "setup"
// attributes: either refused, or read into a value that writes back to an
// equivalent text and reads again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/dtls/certificate.h"
#include "transport/dtls/setup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto fp = qs::dtls::Fingerprint::parse(text)) {
    auto again = qs::dtls::Fingerprint::parse(fp->to_sdp());
    if (!again || *again != *fp || fp->to_sdp().size() != size) std::abort();
  }
  if (auto setup = qs::dtls::parse_setup(text)) {
    if (qs::dtls::setup_name(*setup) != text) std::abort();
    (void)qs::dtls::answer_setup(*setup);
    for (auto remote : {qs::dtls::Setup::actpass, qs::dtls::Setup::active, qs::dtls::Setup::passive})
      (void)qs::dtls::negotiate_role(*setup, remote);
  }
  return 0;
}
