// qs-wire on the session protocol's types, run as a person runs it: a type
// name, a message on standard input, the message written again or the
// reader's error, and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"

namespace qs {
namespace {

// Runs the tool by its given path, without a PATH search, for at most 20 seconds. If it cannot be
// run, the test is marked failed and an empty Output comes back, so the caller's checks go on.
Output run_wire(std::vector<std::string> args, std::string_view input) {
  SpawnOptions options;
  options.argv = {QS_WIRE_PATH};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.search_path = false;
  auto r = run_capture(std::move(options), input, std::chrono::seconds(20));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : Output{};
}

TEST(WireToolProtocol, ListsEveryProtocolType) {
  auto out = run_wire({"list"}, "");
  EXPECT_TRUE(out.status.success());
  // Matching the name together with its suffix keeps "MonitorInfo[]" from standing in for a
  // missing "MonitorInfo".
  for (const char* name : {"SignalMessage", "IceCandidateInit", "ViewerCapabilities", "ViewerDisplay", "ViewerWindow",
                           "ControlMessage", "DisplayLayoutMode", "InputMessage", "MonitorInfo", "MonitorInfo[]"})
    EXPECT_NE(out.out.find(std::string(name) + " (value form)\n"), std::string::npos) << name;
}

TEST(WireToolProtocol, WritesWhatItReadsInBothForms) {
  struct Row {
    std::vector<std::string> args;
    std::string_view input;
    std::string_view output;
  };
  // The plain form writes members in the type's own order, while the value form sorts them by
  // name, as in candidate, from, sessionId, type. Inputs may be arrays read by position or use a
  // numeric tag, such as 3 for "md". Members left out of ViewerCapabilities get defaults, and 0.3
  // comes back as 0.30000001192092896 because it passes through a 32-bit float.
  const Row rows[] = {
      {{"read", "SignalMessage"}, R"({"sessionId":"s","from":"host","type":"bye"})", "{\"type\":\"bye\",\"from\":\"host\",\"sessionId\":\"s\"}\n"},
      {{"read", "SignalMessage", "--value-form"}, R"(["ice","viewer","s",["c","0",0]])",
       "{\"candidate\":{\"candidate\":\"c\",\"sdpMLineIndex\":0,\"sdpMid\":\"0\"},\"from\":\"viewer\",\"sessionId\":\"s\",\"type\":\"ice\"}\n"},
      {{"read", "ControlMessage"}, "{\"sentAt\":81.5,\"type\":\"pong\"}\n", "{\"type\":\"pong\",\"sentAt\":81.5}\n"},
      {{"read", "InputMessage"}, R"({"t":3,"b":0,"x":0.5,"y":0.5})", "{\"t\":\"md\",\"b\":0,\"x\":0.5,\"y\":0.5}\n"},
      {{"read", "InputMessage", "--value-form"}, R"({"t":"gp","i":0,"b":[0.3],"a":[]})",
       "{\"a\":[],\"b\":[0.30000001192092896],\"i\":0,\"t\":\"gp\"}\n"},
      {{"read", "ViewerCapabilities"}, "[60,1080]", "{\"maxFps\":60,\"maxHeight\":1080,\"codecs\":[],\"userAgent\":\"\",\"localCursor\":false}\n"},
      {{"read", "MonitorInfo[]"}, R"([[0,"Display 1",2880,1800,0,0,2.0,true]])",
       "[{\"index\":0,\"name\":\"Display 1\",\"width\":2880,\"height\":1800,\"x\":0,\"y\":0,\"scale\":2,\"primary\":true}]\n"},
      {{"read", "DisplayLayoutMode"}, R"({"restore":null})", "\"restore\"\n"},
  };
  for (const auto& r : rows) {
    auto out = run_wire(r.args, r.input);
    EXPECT_TRUE(out.status.success()) << r.input << ": " << out.err;
    EXPECT_EQ(out.out, r.output) << r.input;
    EXPECT_EQ(out.err, "");
  }
}

TEST(WireToolProtocol, ReportsReaderErrorsAndBadUsage) {
  // Kind names are case-sensitive, so "Ping" is not "ping".
  auto bad = run_wire({"read", "ControlMessage"}, R"({"type":"Ping","sentAt":1})");
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_EQ(bad.out, "");
  // rfind from position 0 tests for a prefix, so the rest of the list of kinds is not pinned here.
  EXPECT_EQ(bad.err.rfind("error: unknown variant `Ping`, expected one of `capture-status`", 0), 0u) << bad.err;

  auto trailing = run_wire({"read", "SignalMessage"}, R"({"type":"bye","from":"v","sessionId":"s"} x)");
  EXPECT_EQ(trailing.status.code, 1);
  // The object takes columns 1 to 41 and the space column 42, so the stray x is at 43.
  EXPECT_EQ(trailing.err, "error: trailing characters at line 1 column 43\n");

  // Valid indexes run from 0 to 8, so 9 is the first one out of range.
  auto value_error = run_wire({"read", "InputMessage", "--value-form"}, R"({"t":9,"x":0,"y":0})");
  EXPECT_EQ(value_error.status.code, 1);
  EXPECT_EQ(value_error.err.rfind("error: invalid value: integer `9`, expected variant index 0 <= i < 9", 0), 0u)
      << value_error.err;
}

}  // namespace
}  // namespace qs
