// Reads the account service's answers: [status:2][body]. The answer rules,
// then the computer list and the session grant of a 2xx value. No crash; an
// error matches the status; a grant read from an answer survives the
// connect-link round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "viewer/app/account.h"
#include "viewer/app/grant.h"

using namespace qs::viewer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long status = 100 + ((data[0] << 8) | data[1]) % 500;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  auto value = account::read_answer(status, body);
  const bool success = status >= 200 && status <= 299;
  if (value.has_value() != success) std::abort();
  if (!value) {
    const auto kind = value.error().kind();
    if (status == 401 && kind != account::ApiError::Kind::SignInAgain) std::abort();
    if (status >= 400 && status <= 499 && status != 401 && kind != account::ApiError::Kind::Refused) std::abort();
    if ((status < 400 || status > 499) && kind != account::ApiError::Kind::Unreachable) std::abort();
    return 0;
  }
  (void)account::read_overview(*value);
  auto g = grant::from_app(*value, "0f8b5a43-8b35-4d6c-9c11-6b6b8bfa40a2");
  if (g) {
    auto again = grant::from_link(grant::to_link(*g));
    if (!again || !(*again == *g)) std::abort();
  }
  return 0;
}
