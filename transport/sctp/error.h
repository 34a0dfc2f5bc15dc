// The SCTP layer reports every failure as a value of the transport error set.
// This header names the few ways the layer builds and inspects those values.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "transport/error.h"

namespace qs::sctp {

using Error = qs::error::Error;
using ErrorKind = qs::error::Kind;

template <class T>
using Result = qs::Result<T, Error>;

// The variant of `kind`, which must carry no fields.
Error make_error(ErrorKind kind);
inline ErrorKind kind_of(const Error& e) { return e.kind(); }
inline std::string text_of(const Error& e) { return e.to_string(); }

inline qs::Unexpected<Error> fail(ErrorKind kind) { return qs::Unexpected<Error>(make_error(kind)); }
inline qs::Unexpected<Error> fail(Error e) { return qs::Unexpected<Error>(std::move(e)); }

}  // namespace qs::sctp
