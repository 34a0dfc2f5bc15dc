// Small helpers of the transport: the RTCP test of a multiplexed transport
// and host-name resolution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/error.h"
#include "transport/socket_addr.h"

namespace qs::util {

// Whether a packet received on an RTP/RTCP-multiplexed transport is RTCP: at
// least 4 bytes and a second byte from 192 to 223 (the RTCP packet types).
bool is_rtcp(std::span<const std::uint8_t> buffer);

// Resolves "host:port" (a host name or an address literal, an IPv6 literal
// in square brackets) with the system resolver, which may block, and returns
// the first address of the wanted family. Fails with `Io` when the text has
// no port or cannot be resolved, and with `ErrAddressParseFailed` when no
// address of the wanted family comes back.
error::Result<transport::SocketAddr> lookup_host(bool use_ipv4, std::string_view host);

// Every address "host:port" resolves to, both families, in the resolver's
// order (an address literal gives itself). Fails as `lookup_host` does, and
// with `ErrAddressParseFailed` when the resolver gives no address.
error::Result<std::vector<transport::SocketAddr>> lookup_all(std::string_view host);

}  // namespace qs::util
