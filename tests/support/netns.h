// Tests that build a small network of their own: the test program runs one
// of its tests again inside a new network namespace (`unshare -n`), which
// sets it up with `ip` and can touch nothing outside. Without the right to
// create a namespace the outer test skips.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace qs::test {

inline Result<Output> run_command(std::vector<std::string> argv,
                                  std::optional<std::vector<std::string>> env = std::nullopt) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  return run_capture(std::move(o), {}, std::chrono::seconds(60));
}

// `ip` with these arguments; a failure fails the test.
inline bool ip_command(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  const auto r = run_command(args);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().to_string());
  return r && r->status.success();
}

// Whether this run is the inner one (the environment names `inside_var`).
inline bool inside_netns(const char* inside_var) { return std::getenv(inside_var) != nullptr; }

// Runs the test `inner_filter` of this program inside a new network
// namespace with `inside_var` set, and expects it to pass, not skipped.
// `also` names further namespaces for `unshare` ("-m": a mount namespace
// of its own, where the test may bind files over system ones).
inline void run_inside_new_netns(const char* inside_var, const std::string& inner_filter,
                                 const std::vector<std::string>& also = {}) {
  const auto probe = run_command({"unshare", "-n", "true"});
  if (!probe || !probe->status.success())
    GTEST_SKIP() << "cannot create a network namespace here (unshare -n failed): "
                 << (probe ? probe->err : probe.error().to_string());
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(n, 0);
  self.resize(static_cast<std::size_t>(n));
  std::vector<std::string> argv = {"unshare", "-n"};
  argv.insert(argv.end(), also.begin(), also.end());
  argv.insert(argv.end(), {"--", self, "--gtest_filter=" + inner_filter});
  const auto r = run_command(std::move(argv), environment_with({{inside_var, "1"}}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->status.success()) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("SKIPPED"), std::string::npos) << r->out;
}

}  // namespace qs::test
