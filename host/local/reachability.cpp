/*
 * Turns a reachability record into compact JSON, appended straight to the caller's buffer with the
 * enum words and the address text from the helpers before it.
 */
#include "host/local/reachability.h"

#include <fmt/format.h>

namespace qs::host::local::reachability {

std::string_view to_text(ReachabilityState state) {
  switch (state) {
    case ReachabilityState::Anywhere: return "anywhere";
    case ReachabilityState::Limited: return "limited";
    // Unknown leaves the switch and shares the last return with a value outside the enum.
    case ReachabilityState::Unknown: break;
  }
  return "unknown";
}

std::string_view to_text(ReachabilityMethod method) {
  switch (method) {
    case ReachabilityMethod::Pcp: return "pcp";
    case ReachabilityMethod::NatPmp: return "nat-pmp";
    case ReachabilityMethod::Upnp: return "upnp";
    case ReachabilityMethod::Open: break;
  }
  return "open";
}

std::string to_string(const SocketAddressV4& a) {
  // fmt prints std::uint8_t as a number, not a character: an address byte of 10 comes out as "10".
  return fmt::format("{}.{}.{}.{}:{}", a.address[0], a.address[1], a.address[2], a.address[3], a.port);
}

void Reachability::serialize(const Reachability& r, std::string& out) {
  // Every text written here is one of the fixed words above or an address of
  // digits, dots and a colon: none needs escaping.
  auto quoted = [&out](std::string_view text) {
    out += '"';
    out += text;
    out += '"';
  };
  out += "{\"state\":";
  quoted(to_text(r.state));
  out += ",\"method\":";
  if (r.method) quoted(to_text(*r.method)); else out += "null";
  out += ",\"publicAddress\":";
  if (r.public_address) quoted(to_string(*r.public_address)); else out += "null";
  fmt::format_to(std::back_inserter(out), ",\"port\":{},\"ipv6\":{},\"doubleNat\":", r.port, r.ipv6 ? "true" : "false");
  // An unset flag becomes null, which keeps "not known" apart from false.
  out += r.double_nat ? (*r.double_nat ? "true" : "false") : "null";
  // The first two braces take the number; the doubled one after them is fmt's escape for the
  // single brace that closes the object.
  fmt::format_to(std::back_inserter(out), ",\"checkedAtMs\":{}}}", r.checked_at_ms);
}

}  // namespace qs::host::local::reachability
