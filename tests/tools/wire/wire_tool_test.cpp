// qs-wire run as a child process: a message on standard input, the compact
// or JSON-value form on standard output, reader errors with their position.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/wire/types.h"

// POSIX leaves it to the program to declare this; run() hands it to the child as its environment.
extern char** environ;

namespace {

// The status stays -1 if the child could not be started or did not exit normally, so it cannot be
// mistaken for an expected exit code.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class WireTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qs-wire-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Outcome run(std::vector<std::string> args, const std::string& input) {
    // With files instead of pipes, the child can write any amount while the parent only waits for
    // it to end.
    auto in = dir_ / "in", out = dir_ / "out", err = dir_ / "err";
    // The temporary stream closes at the end of this statement, so the input is complete before
    // the child opens it.
    std::ofstream(in, std::ios::binary) << input;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    // Some tests call run() several times in one folder, so the output of the previous run is cut
    // off first.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), QS_WIRE_PATH);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    Outcome r;
    // posix_spawn returns its error number, with 0 for success.
    int rc = posix_spawn(&pid, QS_WIRE_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  std::filesystem::path dir_;
};

TEST_F(WireTool, PrintsTheCompactFormOfWhatItRead) {
  // The unknown member "extra" is skipped, and type moves to the front.
  auto r = run({"read", "DemoMessage"}, "{\"sentAt\":81.5,\"extra\":[1,{}],\"type\":\"ping\"}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"type\":\"ping\",\"sentAt\":81.5}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(WireTool, PrintsTheJsonValueFormOnRequest) {
  auto r = run({"read", "DemoRecord", "--value-form"}, "[7,\"x\",2.0]");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":7,\"name\":\"x\",\"note\":null,\"scale\":2}\n");
}

TEST_F(WireTool, ReaderErrorsCarryTheirPositionAndExitWithOne) {
  auto r = run({"read", "DemoMessage"}, "{\n  \"type\": \"ping\",\n  \"sentAt\": \"soon\"\n}\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: invalid type: string \"soon\", expected f64 at line 4 column 1\n");
  auto t = run({"read", "DemoRecord"}, "{\"id\":1} {}");
  EXPECT_EQ(t.status, 1);
  // The first object takes columns 1 to 8, so the second begins at column 10.
  EXPECT_EQ(t.err, "error: trailing characters at line 1 column 10\n");
}

TEST_F(WireTool, UnknownTypesAndBadArgumentsAreUsageErrors) {
  // Usage errors exit with 2, apart from the 1 that reader errors give.
  EXPECT_EQ(run({"read", "NoSuchType"}, "{}").status, 2);
  EXPECT_EQ(run({"read"}, "{}").status, 2);
  EXPECT_EQ(run({"read", "DemoRecord", "--other"}, "{}").status, 2);
  auto list = run({"list"}, "");
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("DemoRecord (value form)\n"), std::string::npos);
}

TEST_F(WireTool, ReadsTheProtocolsOwnTypes) {
  // In the array form the first element names the kind and the others follow by position.
  auto r = run({"read", "SignalMessage"}, "[\"bye\",\"host\",\"s1\"]");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"type\":\"bye\",\"from\":\"host\",\"sessionId\":\"s1\"}\n");
  auto v = run({"read", "SignalMessage", "--value-form"}, "[\"bye\",\"host\",\"s1\"]");
  EXPECT_EQ(v.out, "{\"from\":\"host\",\"sessionId\":\"s1\",\"type\":\"bye\"}\n");
}

TEST_F(WireTool, ReadsTheHostRecordsTheWayTheHostDoes) {
  // The input channel's reader buffers: a numeric tag names a kind.
  auto r = run({"read", "Incoming"}, R"({"t":1,"x":0.5,"y":0.5})");
  EXPECT_EQ(r.status, 0) << r.err;
  // The number 1 is read as a kind, and the kind is written back by its name, "mm".
  EXPECT_EQ(r.out, "{\"t\":\"mm\",\"x\":0.5,\"y\":0.5}\n");
  // Exchange requests are read from a parsed value: no position.
  auto q = run({"read", "Request"}, R"({"op":7})");
  EXPECT_EQ(q.status, 1);
  EXPECT_EQ(q.err, "error: invalid type: integer `7`, expected variant identifier\n");
}

TEST(WireTypes, EveryRegisteredNameIsUnique) {
  // The tool is given types by name, so two entries sharing one would be ambiguous. Each pair is
  // compared once.
  auto types = qs::tools::wire::wire_types();
  for (std::size_t i = 0; i < types.size(); ++i)
    for (std::size_t j = i + 1; j < types.size(); ++j) EXPECT_NE(types[i].name, types[j].name);
}

}  // namespace
