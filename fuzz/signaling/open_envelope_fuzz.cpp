// A received channel frame all the way to an opened signal: the frame is
// parsed as the connection does, a "signal" broadcast's envelope is opened
// with a fixed key state that knows one session ("fuzz-session", key bytes
// 0..31), so well-formed inputs reach decryption, the payload reader and the
// replay window.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/agent/signaling.h"
#include "tools/local-services/ticket_issuer.h"
#include "tools/local-services/viewer_simulator.h"
#include "transport/signaling/frames.h"

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

qs::signaling::Key fixed_key() {
  qs::signaling::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

qs::host::agent::HostSecurity make_host() {
  using namespace qs;
  host::agent::HostSecurity host(as_bytes("fuzz-token"), "fuzz-device");
  local_services::TicketFields fields{1, "fuzz-device", "fuzz-session", kNow + 60, fixed_key()};
  local_services::ViewerSession viewer("fuzz-session", fixed_key(), local_services::issue_ticket("fuzz-token", fields));
  // Admitted with number 1000, so that inputs numbered below it still land
  // inside or outside the window.
  (void)host::agent::open(host, viewer.seal_numbered(1000, viewer.hello(), true), kNow);
  return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qs;
  static host::agent::HostSecurity base = make_host();
  auto frame = signaling::parse_frame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frame) return 0;
  if (frame->event != "broadcast" || signaling::text_member(frame->payload, "event") != "signal") return 0;
  host::agent::HostSecurity host = base;  // each input starts from the same state
  auto opened = host::agent::open(host, signaling::member(frame->payload, "payload"), kNow);
  if (opened && opened->from() != "viewer") __builtin_trap();
  return 0;
}
