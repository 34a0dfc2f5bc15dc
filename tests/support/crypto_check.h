// Runs tests/host/agent/crypto_check.py (python3-cryptography, an
// implementation of the signal crypto that shares no code with ours) in one
// of its modes with a JSON request; null when the script fails (the test
// has then failed with the script's standard error).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/process.h"
#include "protocol/json/wire.h"

namespace qs::test {

inline protocol::JsonValue run_crypto_check(const std::string& source_dir, const std::string& mode,
                                            const protocol::JsonValue& request) {
  SpawnOptions o;
  o.argv = {"/usr/bin/python3", source_dir + "/tests/host/agent/crypto_check.py", mode};
  o.search_path = false;
  auto out = run_capture(o, request.dump(), std::chrono::seconds(30));
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error().to_string());
  if (!out || !out->status.success()) return nullptr;
  return *protocol::parse_value(out->out);
}

}  // namespace qs::test
