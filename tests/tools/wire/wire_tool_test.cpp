// qs-wire as a person runs it: a type name, a message on standard input, the
// message written again or the reader's error, and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"

namespace qs {
namespace {

Output run_wire(std::vector<std::string> args, std::string_view input) {
  SpawnOptions options;
  options.argv = {QS_WIRE_PROGRAM};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.search_path = false;
  auto r = run_capture(std::move(options), input, std::chrono::seconds(20));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : Output{};
}

TEST(WireTool, ListsEveryProtocolType) {
  auto out = run_wire({"--list"}, "");
  EXPECT_TRUE(out.status.success());
  for (const char* name : {"SignalMessage\n", "IceCandidateInit\n", "ViewerCapabilities\n", "ViewerDisplay\n",
                           "ViewerWindow\n", "ControlMessage\n", "DisplayLayoutMode\n", "InputMessage\n",
                           "MonitorInfo\n", "MonitorInfo[]\n"})
    EXPECT_NE(out.out.find(name), std::string::npos) << name;
}

TEST(WireTool, WritesWhatItReadsInBothForms) {
  struct Row {
    std::vector<std::string> args;
    std::string_view input;
    std::string_view output;
  };
  const Row rows[] = {
      {{"SignalMessage"}, R"({"sessionId":"s","from":"host","type":"bye"})", "{\"type\":\"bye\",\"from\":\"host\",\"sessionId\":\"s\"}\n"},
      {{"SignalMessage", "--value"}, R"(["ice","viewer","s",["c","0",0]])",
       "{\"candidate\":{\"candidate\":\"c\",\"sdpMLineIndex\":0,\"sdpMid\":\"0\"},\"from\":\"viewer\",\"sessionId\":\"s\",\"type\":\"ice\"}\n"},
      {{"ControlMessage"}, "{\"sentAt\":81.5,\"type\":\"pong\"}\n", "{\"type\":\"pong\",\"sentAt\":81.5}\n"},
      {{"InputMessage"}, R"({"t":3,"b":0,"x":0.5,"y":0.5})", "{\"t\":\"md\",\"b\":0,\"x\":0.5,\"y\":0.5}\n"},
      {{"InputMessage", "--value"}, R"({"t":"gp","i":0,"b":[0.3],"a":[]})",
       "{\"a\":[],\"b\":[0.30000001192092896],\"i\":0,\"t\":\"gp\"}\n"},
      {{"ViewerCapabilities"}, "[60,1080]", "{\"maxFps\":60,\"maxHeight\":1080,\"codecs\":[],\"userAgent\":\"\",\"localCursor\":false}\n"},
      {{"MonitorInfo[]"}, R"([[0,"Display 1",2880,1800,0,0,2.0,true]])",
       "[{\"index\":0,\"name\":\"Display 1\",\"width\":2880,\"height\":1800,\"x\":0,\"y\":0,\"scale\":2,\"primary\":true}]\n"},
      {{"DisplayLayoutMode"}, R"({"restore":null})", "\"restore\"\n"},
  };
  for (const auto& r : rows) {
    auto out = run_wire(r.args, r.input);
    EXPECT_TRUE(out.status.success()) << r.input << ": " << out.err;
    EXPECT_EQ(out.out, r.output) << r.input;
    EXPECT_EQ(out.err, "");
  }
}

TEST(WireTool, ReportsReaderErrorsAndBadUsage) {
  auto bad = run_wire({"ControlMessage"}, R"({"type":"Ping","sentAt":1})");
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("qs-wire: unknown variant `Ping`, expected one of `capture-status`", 0), 0u) << bad.err;

  auto trailing = run_wire({"SignalMessage"}, R"({"type":"bye","from":"v","sessionId":"s"} x)");
  EXPECT_EQ(trailing.status.code, 1);
  EXPECT_EQ(trailing.err, "qs-wire: trailing characters at line 1 column 43\n");

  auto unknown = run_wire({"NoSuchType"}, "{}");
  EXPECT_EQ(unknown.status.code, 2);
  EXPECT_EQ(unknown.err, "qs-wire: unknown type NoSuchType (qs-wire --list names them)\n");

  EXPECT_EQ(run_wire({}, "").status.code, 2);
  EXPECT_EQ(run_wire({"InputMessage", "--compact"}, "").status.code, 2);
}

}  // namespace
}  // namespace qs
