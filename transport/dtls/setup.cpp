/*
 * Converts SDP setup values to and from text and derives the DTLS role from both sides' values.
 * The active side becomes the client and the passive side the server; holdconn on either side
 * yields an error, never a role.
 */
#include "transport/dtls/setup.h"

#include <fmt/core.h>

#include "transport/utf8.h"

namespace qs::dtls {

const char* role_name(Role r) { return r == Role::client ? "client" : "server"; }

const char* setup_name(Setup s) {
  switch (s) {
    case Setup::actpass: return "actpass";
    case Setup::active: return "active";
    case Setup::passive: return "passive";
    case Setup::holdconn: return "holdconn";
  }
  return "";
}

error::Result<Setup> parse_setup(std::string_view value) {
  // Matching against setup_name keeps parsing and printing in step; the comparison is exact,
  // including case.
  for (Setup s : {Setup::actpass, Setup::active, Setup::passive, Setup::holdconn})
    if (value == setup_name(s)) return s;
  return qs::unexpected(error::Error::OtherDtlsErr(fmt::format("unknown setup attribute {:?}", value)));
}

error::Result<Setup> answer_setup(Setup offered) {
  switch (offered) {
    // An actpass offer leaves the choice to us, and we take active. Here negotiate_role(active,
    // actpass) then gives client, while the offerer's negotiate_role(actpass, active) gives
    // server.
    case Setup::actpass:
    case Setup::passive: return Setup::active;
    case Setup::active: return Setup::passive;
    case Setup::holdconn: break;
  }
  return qs::unexpected(error::Error::OtherDtlsErr("the offer's setup attribute holds the connection"));
}

error::Result<Role> negotiate_role(Setup local, Setup remote) {
  if (local == Setup::active && remote != Setup::active && remote != Setup::holdconn) return Role::client;
  if (local == Setup::passive && remote != Setup::passive && remote != Setup::holdconn) return Role::server;
  // A local actpass follows the remote's choice; actpass on both sides decides nothing and falls
  // through to the error.
  if (local == Setup::actpass && remote == Setup::active) return Role::server;
  if (local == Setup::actpass && remote == Setup::passive) return Role::client;
  return qs::unexpected(error::Error::OtherDtlsErr(
      fmt::format("setup attributes {} (local) and {} (remote) do not pick DTLS roles", setup_name(local),
                  setup_name(remote))));
}

}  // namespace qs::dtls
