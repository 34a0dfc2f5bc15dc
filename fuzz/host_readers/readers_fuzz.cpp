// Every reader of outside bytes in the host's files and the account service's
// replies: the first byte picks the reader, the rest is its input. A reader
// must return a record or an error, never crash, and a record it returns must
// write and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/exchange_request.h"
#include "protocol/input_channel.h"
#include "host/local/link_attempt.h"
#include "host/local/encoder_limits.h"
#include "host/local/encoder_preference.h"
#include "host/local/muted_outputs.h"
#include "host/local/runtime_status.h"
#include "host/update/release.h"
#include "host/account/service_records.h"

namespace {

template <class T>
void round_trip(const qs::Result<T>& r) {
  if (!r) return;
  auto again = qs::protocol::read_text<T>(qs::protocol::to_compact(*r));
  if (!again || !(*again == *r)) std::abort();
}

bool any_version(std::string_view v) { return !v.empty(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace qs;
  // Seeds begin with '0'..'9' or ':' to pick the reader.
  switch ((data[0] + 256u - '0') % 11) {
    case 0: {
      auto m = input::read_motion(text);
      // NaN never comes from JSON text, so a motion always equals itself.
      round_trip(m);
      break;
    }
    case 1: round_trip(host::account::parse_pair_response(text)); break;
    case 2: round_trip(host::account::parse_error_body(text)); break;
    case 3: round_trip(host::account::parse_heartbeat_response(text)); break;
    case 4: round_trip(host::account::parse_pairing(text)); break;
    case 5: (void)host::local::read_attempt(text); break;
    case 6: round_trip(host::local::runtime_status::parse_saved(text)); break;
    case 7: (void)host::update::read_manifest(text, any_version); break;
    case 8: {
      auto value = protocol::parse_value(text);
      if (value) (void)exchange::read_request(*value);
      break;
    }
    case 9: {
      protocol::JsonReader reader(text);
      (void)host::local::read_limits(reader);
      break;
    }
    case 10: {
      protocol::JsonReader reader(text);
      (void)host::local::read_previous_state(reader);
      protocol::JsonReader again(text);
      (void)host::local::read_encoder_preference(again);
      break;
    }
  }
  return 0;
}
