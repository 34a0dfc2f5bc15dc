// Helpers shared by the SCTP tests.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "transport/sctp/bytes.h"
#include "transport/sctp/error.h"

namespace qs::sctp::testing {

// Takes ints so tests can write plain literals; each is cut to its low 8 bits.
inline Bytes bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> v;
  for (int x : values) v.push_back(uint8_t(x));
  return Bytes::from_vector(std::move(v));
}

inline Bytes bytes(const std::vector<uint8_t>& v) { return Bytes::copy_from(v.data(), v.size()); }

// A result holding a value fails the test but does not stop it, so a default kind is returned
// instead of reading an absent error.
template <class R>
ErrorKind error_kind(const R& r) {
  EXPECT_FALSE(r.has_value());
  return r.has_value() ? ErrorKind{} : kind_of(r.error());
}

}  // namespace qs::sctp::testing
