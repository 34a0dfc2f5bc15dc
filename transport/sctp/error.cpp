#include "transport/sctp/error.h"

namespace qs::sctp {

Error make_error(ErrorKind kind) {
  auto e = Error::unit(kind);
  // Every kind the SCTP layer names without fields is a unit variant.
  return e ? std::move(*e) : Error();
}

}  // namespace qs::sctp
