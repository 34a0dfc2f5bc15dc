// The viewer's entry point: dispatch of the run modes in their order, the
// link from standard input, the checks of a grant, and how each outcome is
// reported. The modes are recording stand-ins.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "base/async.h"
#include "tests/support/case_name.h"
#include "viewer/app/grant.h"
#include "viewer/main/entry.h"

namespace qs::viewer {
namespace entry {
namespace {

struct Record {
  std::vector<std::string> calls;
  std::vector<std::string> alerts;
  std::string out, err;
  std::optional<LaunchOptions> options;
  std::optional<std::string> from_link_arg;
  std::optional<std::string> sign_in_arg;
  // Building a runtime only raises this counter and adds nothing to calls, so a test that cares
  // about it has to check the count separately.
  int runtimes = 0;
  std::uint64_t seconds = 0;
  std::optional<std::string> dump;
  // False both when the window opened with a null grant and when it never ran, so it has meaning
  // only beside a "window" entry in calls.
  bool window_grant = false;
};

struct Harness {
  Record r;
  std::string session_id = "s";
  std::string realtime_url = "wss://realtime.example.test/socket";
  // When set, from_link records its call and then fails with this text, so authorize_link should
  // not follow.
  std::optional<std::string> from_link_error;
  std::optional<std::string> sign_in_error;
  bool hevc = true;
  std::map<std::string, std::string> env;

  // The lambdas capture this harness by pointer, so the returned Modes must not outlive it.
  Modes modes() {
    Modes m;
    m.from_link = [this](const std::string& link) -> Result<std::shared_ptr<const Grant>> {
      r.calls.push_back("from_link");
      r.from_link_arg = link;
      if (from_link_error) return fail(*from_link_error);
      auto g = std::make_shared<Grant>();
      g->device = link;  // the link the grant came from
      g->session = session_id;
      g->realtime.url = realtime_url;
      return std::shared_ptr<const Grant>(g);
    };
    // Hands the same grant back unchanged, so the entry in calls is the only sign that the account
    // check took place.
    m.authorize_link = [this](const std::string&, std::shared_ptr<const Grant> g) -> Result<std::shared_ptr<const Grant>> {
      r.calls.push_back("authorize_link");
      return g;
    };
    // Not recorded in calls. It passes on session_id and realtime_url, which is how a test feeds a
    // bad value to the checks of a grant.
    m.grant_facts = [](const Grant& g) { return GrantFacts{g.session, g.realtime.url}; };
    m.complete_sign_in = [this](const std::string& link) -> Result<void> {
      r.calls.push_back("complete_sign_in");
      r.sign_in_arg = link;
      if (sign_in_error) return fail(*sign_in_error);
      return {};
    };
    m.probe = [this](Runtime&, const LaunchOptions& o, std::uint64_t s) -> Result<void> {
      r.calls.push_back("probe");
      r.options = o;
      r.seconds = s;
      return {};
    };
    m.headless = [this](Runtime&, std::shared_ptr<const Grant>, const LaunchOptions& o, std::uint64_t s,
                        const std::optional<std::string>& dump) -> Result<void> {
      r.calls.push_back("headless");
      r.options = o;
      r.seconds = s;
      r.dump = dump;
      return {};
    };
    m.window = [this](std::unique_ptr<Runtime>, std::shared_ptr<const Grant> g,
                      const LaunchOptions& o) -> Result<void> {
      r.calls.push_back("window");
      r.options = o;
      r.window_grant = g != nullptr;
      return {};
    };
    m.selftest_decode = [this](const std::string&) -> Result<void> {
      r.calls.push_back("selftest_decode");
      return {};
    };
    // Recorded although it is only a query, so tests can also prove that it was not asked.
    m.hevc_supported = [this] {
      r.calls.push_back("hevc_supported");
      return hevc;
    };
    m.build_runtime = [this]() -> Result<std::unique_ptr<Runtime>> {
      ++r.runtimes;
      return std::make_unique<Runtime>(1);
    };
    return m;
  }

  // Runs the entry point with `input` as its standard input and returns the exit status;
  // everything else it did is left in r.
  int run(std::vector<std::string> args, const std::string& input = "") {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // Writing happens on its own thread because a pipe holds a limited amount: the tests with a
    // line of about 1 MiB would block here before the entry point began to read. The thread closes
    // the write end when done, so input without a newline still ends, at end of file.
    std::thread writer([&] {
      std::string_view rest = input;
      while (!rest.empty()) {
        const ssize_t n = ::write(p[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(p[1]);
    });
    Io io;
    io.stdin_fd = p[0];
    io.out = [this](std::string_view t) { r.out += t; };
    io.err = [this](std::string_view t) { r.err += t; };
    io.alert = [this](std::string_view t) { r.alerts.emplace_back(t); };
    io.details = [] { return std::string("DETAILS"); };
    io.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    const Modes m = modes();
    const int status = entry::run(args, m, io);
    ::close(p[0]);
    // The thread uses input and p by reference, so it must finish before this function returns.
    writer.join();
    return status;
  }
};

using Calls = std::vector<std::string>;

TEST(ViewerEntry, NoArgumentOpensTheHomeWindow) {
  Harness s;
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(s.r.calls, (Calls{"hevc_supported", "window"}));
  EXPECT_FALSE(s.r.window_grant);
  EXPECT_EQ(s.r.runtimes, 1);
  ASSERT_TRUE(s.r.options);
  // The whole struct is compared, so any other option that departs from its default without an
  // argument fails here too.
  LaunchOptions expected;
  expected.hevc = true;
  EXPECT_EQ(*s.r.options, expected);
}

// A headless failure goes to standard error with no alert, and the missing link is noticed before
// a runtime is built.
TEST(ViewerEntry, HeadlessWithoutALinkFails) {
  Harness s;
  EXPECT_EQ(s.run({"--headless", "5"}), 1);
  EXPECT_EQ(s.r.err, "Error: pass a quillstone:// connect link\n");
  EXPECT_TRUE(s.r.alerts.empty());
  EXPECT_EQ(s.r.runtimes, 0);
}

TEST(ViewerEntry, HeadlessRunsWithTheGrantAndNeverOffersH265) {
  Harness s;
  EXPECT_EQ(s.run({"--headless", "7", "--dump", "d.h264", "--fps", "30", "--height", "720", "--bitrate-kbps", "900",
                   "--bind", "127.0.0.1:0", "--viewer-display", "1470x956@2@60", "quillstone://connect?x=1"}),
            0);
  // The harness says H.265 is supported, yet hevc_supported is missing from this list: headless
  // settles the answer without asking.
  EXPECT_EQ(s.r.calls, (Calls{"from_link", "authorize_link", "headless"}));
  EXPECT_EQ(s.r.seconds, 7u);
  EXPECT_EQ(s.r.dump, std::optional<std::string>("d.h264"));
  EXPECT_EQ(s.r.runtimes, 1);
  ASSERT_TRUE(s.r.options);
  EXPECT_FALSE(s.r.options->hevc);
  EXPECT_EQ(s.r.options->max_fps, 30u);
  // The single --height 720 fills both auto_height and max_height.
  EXPECT_EQ(s.r.options->auto_height, 720u);
  EXPECT_EQ(s.r.options->max_height, 720u);
  EXPECT_EQ(s.r.options->max_bitrate_kbps, 900u);
  EXPECT_EQ(s.r.options->bind, std::optional<std::string>("127.0.0.1:0"));
  ASSERT_TRUE(s.r.options->display);
  // In 1470x956@2@60 the last figure is the refresh rate.
  EXPECT_EQ(s.r.options->display->refresh, 60u);
  EXPECT_TRUE(s.r.options->non_mac_host);
  EXPECT_FALSE(s.r.options->prefer_h264);
}

TEST(ViewerEntry, ProbeWinsOverHeadlessAndReadsNoLink) {
  Harness s;
  EXPECT_EQ(s.run({"--headless", "10", "--probe", "5", "quillstone://connect?x=1"}), 0);
  EXPECT_EQ(s.r.calls, (Calls{"probe"}));
  // The 5 belongs to --probe; a 10 here would mean the --headless seconds had leaked in.
  EXPECT_EQ(s.r.seconds, 5u);
  EXPECT_EQ(s.r.runtimes, 1);
  EXPECT_FALSE(s.r.options->hevc);  // --headless given: never H.265
}

TEST(ViewerEntry, SelfTestComesFirstWithoutARuntime) {
  Harness s;
  EXPECT_EQ(s.run({"--selftest-decode", "a.h264", "--probe", "5"}), 0);
  EXPECT_EQ(s.r.calls, (Calls{"selftest_decode"}));
  EXPECT_EQ(s.r.runtimes, 0);
}

TEST(ViewerEntry, DisableVariableCountsEvenWhenEmpty) {
  Harness s;
  s.env["QUILLSTONE_DISABLE_HEVC"] = "";
  EXPECT_EQ(s.run({}), 0);
  EXPECT_FALSE(s.r.options->hevc);
  // No hevc_supported entry: once the variable has turned H.265 off, support is not queried.
  EXPECT_EQ(s.r.calls, (Calls{"window"}));
}

TEST(ViewerEntry, HevcRule) {
  // Either flag alone refuses H.265 even when the callback reports support; with both clear, the
  // callback decides.
  EXPECT_FALSE(hevc_allowed(true, false, [] { return true; }));
  EXPECT_FALSE(hevc_allowed(false, true, [] { return true; }));
  EXPECT_TRUE(hevc_allowed(false, false, [] { return true; }));
  EXPECT_FALSE(hevc_allowed(false, false, [] { return false; }));
}

struct LinkCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  Calls calls;
  std::string link_seen;  // by from_link or complete_sign_in
};

class ViewerEntryLinks : public ::testing::TestWithParam<LinkCase> {};

// Runs one table row and checks the calls, the link that arrived and whether a runtime was built.
TEST_P(ViewerEntryLinks, Dispatch) {
  const LinkCase& c = GetParam();
  Harness s;
  s.hevc = false;
  EXPECT_EQ(s.run(c.args, c.input), 0) << s.r.err;
  Calls calls;
  // The support query is dropped from the comparison so that the rows list only the steps a link
  // goes through.
  for (auto& call : s.r.calls) {
    if (call != "hevc_supported") calls.push_back(call);
  }
  EXPECT_EQ(calls, c.calls);
  const auto seen = s.r.from_link_arg ? s.r.from_link_arg : s.r.sign_in_arg;
  EXPECT_EQ(seen, std::optional<std::string>(c.link_seen));
  // A sign-in link is completed and the run ends with status 0 without a runtime; a connect link
  // needs exactly one.
  if (!s.r.sign_in_arg) {
    EXPECT_EQ(s.r.runtimes, 1);
  } else {
    EXPECT_EQ(s.r.runtimes, 0);
  }
}

const std::string kConnect = "quillstone://connect?device=d&ticket=t";

INSTANTIATE_TEST_SUITE_P(
    Table, ViewerEntryLinks,
    ::testing::Values(
        LinkCase{"link argument is checked", {kConnect}, "", {"from_link", "authorize_link", "window"}, kConnect},
        LinkCase{"link stdin wins over argument",
                 {"--link-stdin", "quillstone://connect?x=arg"},
                 kConnect + "\n",
                 {"from_link", "authorize_link", "window"},
                 kConnect},
        LinkCase{"stdin line trimmed",
                 {"--link-stdin"},
                 "  " + kConnect + "  \r\n",
                 {"from_link", "authorize_link", "window"},
                 kConnect},
        LinkCase{"only the first line is read",
                 {"--link-stdin"},
                 kConnect + "\nsecond line\n",
                 {"from_link", "authorize_link", "window"},
                 kConnect},
        LinkCase{"home grant is not checked with the account",
                 {"--home-grant-stdin"},
                 kConnect,
                 {"from_link", "window"},
                 kConnect},
        LinkCase{"empty stdin is a connect link", {"--link-stdin"}, "", {"from_link", "authorize_link", "window"}, ""},
        LinkCase{"sign-in link", {"quillstone://signed-in?code=c"}, "", {"complete_sign_in"},
                 "quillstone://signed-in?code=c"},
        LinkCase{"sign-in prefix alone", {"quillstone://signed-in"}, "", {"complete_sign_in"},
                 "quillstone://signed-in"},
        LinkCase{"sign-in through the home grant handoff",
                 {"--home-grant-stdin"},
                 "quillstone://signed-in?code=c\n",
                 {"complete_sign_in"},
                 "quillstone://signed-in?code=c"},
        LinkCase{"shorter prefix is a connect link",
                 {"quillstone://signed"},
                 "",
                 {"from_link", "authorize_link", "window"},
                 "quillstone://signed"},
        LinkCase{"capitals are not a sign-in",
                 {"QUILLSTONE://signed-in?x"},
                 "",
                 {"from_link", "authorize_link", "window"},
                 "QUILLSTONE://signed-in?x"}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// Both sides of the limit: 64 bytes start normally, 65 are refused before a runtime exists.
// Without --headless the failure is shown as an alert, with the details text after a blank line.
TEST(ViewerEntry, SessionIdOf64BytesPassesAnd65Fails) {
  Harness ok;
  ok.session_id = std::string(64, 's');
  EXPECT_EQ(ok.run({kConnect}), 0);
  Harness too_long;
  too_long.session_id = std::string(65, 's');
  EXPECT_EQ(too_long.run({kConnect}), 1);
  EXPECT_EQ(too_long.r.alerts, (Calls{"Quillstone could not start: session id too long\n\nDETAILS"}));
  EXPECT_EQ(too_long.r.runtimes, 0);
}

TEST(ViewerEntry, RealtimeAddressMustBeAUrl) {
  Harness s;
  s.realtime_url = "not a url";
  EXPECT_EQ(s.run({"--headless", "1", kConnect}), 1);
  // rfind with position 0 is a starts-with test; the parser's own wording after the prefix is left
  // open.
  EXPECT_EQ(s.r.err.rfind("Error: invalid realtime URL: ", 0), 0u) << s.r.err;
}

// Inside a link the parameter names survive and the values go: device=d and key=SECRET become "2
// values redacted: device,key".
TEST(ViewerEntry, FailuresAreRedacted) {
  Harness s;
  s.from_link_error = "could not read quillstone://connect?device=d&key=SECRET";
  EXPECT_EQ(s.run({kConnect}), 1);
  EXPECT_EQ(s.r.alerts,
            (Calls{"Quillstone could not start: could not read quillstone://connect?<2 values redacted: "
                   "device,key>\n\nDETAILS"}));
}

// Outside a link the whole ticket=T is replaced, name included. The sign-in alert comes first,
// then the general one with the details, and both must be redacted.
TEST(ViewerEntry, SignInFailureShowsTwoAlerts) {
  Harness s;
  s.sign_in_error = "the code ticket=T expired";
  EXPECT_EQ(s.run({"quillstone://signed-in?code=c"}), 1);
  EXPECT_EQ(s.r.alerts, (Calls{"Quillstone could not finish signing in: the code <redacted> expired.",
                               "Quillstone could not start: the code <redacted> expired\n\nDETAILS"}));
}

TEST(ViewerEntry, OverlongStdinLineFails) {
  Harness s;
  // One byte over the bound, not counting the newline. The expected message spells the limit out
  // as 1 MiB, so it is tied to kMaxLinkLineBytes.
  EXPECT_EQ(s.run({"--link-stdin", "--headless", "1"}, std::string(kMaxLinkLineBytes + 1, 'a') + "\n"), 1);
  EXPECT_EQ(s.r.err, "Error: reading the link: the line is longer than 1 MiB\n");
  EXPECT_TRUE(s.r.calls.empty() || s.r.calls == Calls{});
}

// A line of exactly kMaxLinkLineBytes passes and reaches from_link whole; its newline does not
// count towards the bound.
TEST(ViewerEntry, StdinLineAtTheBoundIsRead) {
  Harness s;
  const std::string link = std::string(kMaxLinkLineBytes, 'a');
  EXPECT_EQ(s.run({"--link-stdin", "--headless", "1"}, link + "\n"), 0);
  EXPECT_EQ(s.r.from_link_arg, std::optional<std::string>(link));
}

TEST(ViewerEntry, HelpVersionAndUnknownOption) {
  Harness help;
  EXPECT_EQ(help.run({"--help"}), 0);
  EXPECT_NE(help.r.out.find("Usage: quillstone-client [OPTIONS] [LINK]"), std::string::npos);
  EXPECT_TRUE(help.r.alerts.empty());
  EXPECT_TRUE(help.r.calls.empty());
  Harness version;
  EXPECT_EQ(version.run({"-V"}), 0);
  // Pins the full version text, so this line changes with every version bump.
  EXPECT_EQ(version.r.out, "quillstone-client 0.1.87\n");
  Harness unknown;
  // Bad arguments give status 2, while the failures of a run tested above give 1.
  EXPECT_EQ(unknown.run({"--headless", "5", "--bogus"}), 2);
  EXPECT_EQ(unknown.r.err.rfind("error: unexpected argument '--bogus' found\n", 0), 0u) << unknown.r.err;
  // Unlike the other headless failures here, an argument error is reported both on standard error
  // and as an alert, even though --headless was given.
  EXPECT_EQ(unknown.r.alerts,
            (Calls{"Quillstone could not start: the link or arguments are not valid.\n\nerror: unexpected argument "
                   "'--bogus' found\n\nDETAILS"}));
  EXPECT_TRUE(unknown.r.calls.empty());
}

}  // namespace
}  // namespace entry
}  // namespace qs::viewer
