// The RTP layer reports every failure as a value of the transport error set
// (transport/error.h); this header names the shorthands the layer uses.
#pragma once

#include <string>

#include "base/result.h"
#include "transport/error.h"

namespace qs::rtp {

using Error = qs::error::Error;
using ErrorKind = qs::error::Kind;

template <class T>
using Result = qs::Result<T, Error>;

inline qs::Unexpected<Error> fail(Error e) { return qs::Unexpected<Error>(std::move(e)); }
// A malformed or unusable RTP packet or payload, with a one-line reason.
inline qs::Unexpected<Error> rtp_error(std::string text) {
  return fail(Error::OtherRtpErr(std::move(text)));
}
// A malformed or unusable RTCP packet, with a one-line reason.
inline qs::Unexpected<Error> rtcp_error(std::string text) {
  return fail(Error::OtherRtcpErr(std::move(text)));
}

}  // namespace qs::rtp
