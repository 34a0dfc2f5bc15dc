/*
 * Checks how the host measures its memory use, picks its limits and restarts itself. The first
 * tests call the memory functions directly and pass environment values as arguments, so the test
 * process's own environment stays untouched. The later ones run a probe program under a chosen
 * environment and judge it by its exit status and error output, and by the facts a replacement
 * process writes to a file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "host/agent/memory.h"

namespace qs::host::agent {
namespace {

using memory::MemoryThresholds;

// A limit given in megabytes of 1048576 bytes sets the first two thresholds, and the third is
// twice that: 1500 gives 1572864000, 1572864000 and 3145728000 bytes.
TEST(Memory, Thresholds) {
  const MemoryThresholds defaults{1073741824ull, 2147483648ull, 4294967296ull};
  EXPECT_EQ(memory::thresholds_from(std::nullopt), defaults);
  const MemoryThresholds mb1500{1500ull * 1048576, 1500ull * 1048576, 3000ull * 1048576};
  EXPECT_EQ(memory::thresholds_from("1500"), mb1500);
  EXPECT_EQ(memory::thresholds_from("+1500"), mb1500);
  // Text that is not a plain whole number falls back to the defaults as a whole, as does
  // 18446744073709551616, which is one more than 64 bits can hold. A leading plus sign is
  // accepted, but not on its own.
  for (const char* bad : {" 1500", "1500 ", "1.5e3", "-1", "+", "", "0x10", "18446744073709551616",
                          "\xff"}) {
    EXPECT_EQ(memory::thresholds_from(std::string(bad)), defaults) << bad;
  }
  // Zero is a real setting and is not treated as unset.
  EXPECT_EQ(memory::thresholds_from("0"), (MemoryThresholds{0, 0, 0}));
  const MemoryThresholds top{UINT64_MAX, UINT64_MAX, UINT64_MAX};
  EXPECT_EQ(memory::thresholds_from("17592186044416"), top);  // 2^44 MB = 2^64 bytes
  EXPECT_EQ(memory::thresholds_from("18446744073709551615"), top);
  const std::uint64_t half = 8796093022208ull;  // 2^43 MB: fits once, not twice
  // The first two thresholds are 2^63 bytes and fit; doubling gives 2^64, so the third stops at
  // the largest value instead of wrapping to 0.
  EXPECT_EQ(memory::thresholds_from(std::to_string(half)),
            (MemoryThresholds{half * 1048576, half * 1048576, UINT64_MAX}));
}

TEST(Memory, ProcStatus) {
  // The peak must come from VmHWM, not from the similar VmPeak line, whose 999 kB would give a
  // different result. Values in kB are multiplied by 1024, so 2048 kB is 2097152 bytes.
  const auto u = memory::parse_proc_status(
      "Name:\tquillstone-host\nVmPeak:\t  999 kB\nVmHWM:\t    2048 kB\nVmRSS:\t    1024 kB\n");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->current, 1024u * 1024);
  EXPECT_EQ(u->peak, 2048u * 1024);
  EXPECT_FALSE(memory::parse_proc_status("Name:\tx\n"));
  EXPECT_FALSE(memory::parse_proc_status("VmRSS:\tlots kB\n"));
  // This process uses some memory.
  const auto mine = memory::usage();
  ASSERT_TRUE(mine);
  EXPECT_GT(mine->current, 0u);
  EXPECT_GE(mine->peak, mine->current);
}

TEST(Memory, RestartWay) {
  using memory::RestartWay;
  // The first argument wins whenever it is present, even if empty or if the launchd name is there
  // too. A value that is not valid UTF-8 counts as absent, and the launchd name must match in
  // full, so a longer name with the same beginning means a replacement.
  EXPECT_EQ(memory::restart_way(std::string(""), std::nullopt), RestartWay::supervisor);
  EXPECT_EQ(memory::restart_way(std::string("1"), std::string("com.quillstone.host")), RestartWay::supervisor);
  EXPECT_EQ(memory::restart_way(std::string("\xff"), std::nullopt), RestartWay::replacement);
  EXPECT_EQ(memory::restart_way(std::nullopt, std::string("com.quillstone.host")), RestartWay::launchd);
  EXPECT_EQ(memory::restart_way(std::nullopt, std::string("com.quillstone.host.extra")), RestartWay::replacement);
  EXPECT_EQ(memory::restart_way(std::nullopt, std::nullopt), RestartWay::replacement);
}

TEST(Memory, ReplacementEnvironment) {
  // The old limit and the old marker are removed, the other entries keep their order, and a marker
  // with the given process id is added last. "A=b=c" must survive unchanged although its value
  // contains an equals sign.
  const auto env = memory::replacement_environment(
      {"PATH=/bin", "QUILLSTONE_MEMORY_LIMIT_MB=10", "QUILLSTONE_REPLACING=1", "A=b=c"}, 4242);
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "A=b=c", "QUILLSTONE_REPLACING=4242"}));
}

}  // namespace
}  // namespace qs::host::agent

#include <thread>

#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"
#include "tests/support/eventually.h"

namespace qs::host::agent {
namespace {

TEST(SelfRestart, AloneStartsAReplacementWithTheSameArguments) {
  TempFolder dir;
  const std::string out = dir.path("probe.out");
  // The service name is deliberately a near match, so neither a supervisor nor launchd is
  // recognised and the probe has to start its own replacement.
  const auto r = run_program(QS_RESTART_PROBE, {"run", "--background"},
                             {{"QUILLSTONE_SUPERVISED", std::nullopt},
                              {"XPC_SERVICE_NAME", "com.quillstone.host.other"},
                              {"QUILLSTONE_REPLACING", std::nullopt},
                              {"QUILLSTONE_MEMORY_LIMIT_MB", "10"},
                              {"QS_PROBE_OUT", out}});
  EXPECT_EQ(r.status, 75);
  const std::regex started(" INFO started replacement host \\(pid ([0-9]+)\\)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, started)) << r.err;
  // The replacement is not our child: wait for what it writes.
  ASSERT_TRUE(test::eventually([&] { return mode_of(out) != 0; }));
  const std::string facts = read_file(out);
  // The probe was given a limit of 10, so "unset" shows that the replacement does not inherit it.
  EXPECT_NE(facts.find("limit=unset\n"), std::string::npos) << facts;
  EXPECT_NE(facts.find("stdin_null=yes\n"), std::string::npos);
  EXPECT_NE(facts.find("arg=run\narg=--background\n"), std::string::npos);
  EXPECT_EQ(facts.find("replacing=0"), std::string::npos);
  // With a start position of 0, rfind matches only at the beginning of the text, so the marker
  // must be the first fact written.
  EXPECT_EQ(facts.rfind("replacing=", 0), 0u);
}

TEST(SelfRestart, SupervisedOrLaunchdOnlyExit) {
  // An empty string sets the variable and nullopt removes it, so the first case checks that mere
  // presence is enough.
  for (auto env : std::vector<std::map<std::string, std::optional<std::string>>>{
           {{"QUILLSTONE_SUPERVISED", ""}, {"XPC_SERVICE_NAME", std::nullopt}},
           {{"QUILLSTONE_SUPERVISED", std::nullopt}, {"XPC_SERVICE_NAME", "com.quillstone.host"}}}) {
    env["QUILLSTONE_REPLACING"] = std::nullopt;
    env["QS_PROBE_OUT"] = "/nonexistent/never";
    const auto r = run_program(QS_RESTART_PROBE, {"run"}, env);
    EXPECT_EQ(r.status, 75);
    // Starting a replacement logs a line, so empty error output shows that the probe left the
    // restart to whoever supervises it.
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace qs::host::agent
