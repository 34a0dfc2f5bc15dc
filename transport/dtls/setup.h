// Which side of the DTLS handshake we play, from the SDP "setup" attribute
// (RFC 4145, RFC 8842): "active" opens the handshake (DTLS client),
// "passive" waits for it (DTLS server). The offerer says "actpass"; the
// answerer picks one of the two, and the offerer takes the other.
#pragma once

#include <string_view>

#include "transport/error.h"

namespace qs::dtls {

enum class Role { client, server };
enum class Setup { actpass, active, passive, holdconn };

const char* role_name(Role r);
// "actpass", "active", "passive", "holdconn"
const char* setup_name(Setup s);
// Case-sensitive as RFC 4145 writes it; anything else is
// `OtherDtlsErr("unknown setup attribute …")`.
error::Result<Setup> parse_setup(std::string_view value);

// The answerer's choice for an offer's setup value: "active" when the offer
// says "actpass" (we open the handshake, as browsers do) or "passive", and
// "passive" when the offer says "active". An offer of "holdconn" fails.
error::Result<Setup> answer_setup(Setup offered);

// Our role once both descriptions are known. `local` and `remote` must be
// complementary (active/passive either way; "actpass" on one side with a
// definite value on the other); anything else fails.
error::Result<Role> negotiate_role(Setup local, Setup remote);

}  // namespace qs::dtls
