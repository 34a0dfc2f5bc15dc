// The page's source, the origin gate, external links, failure texts,
// renderer labels and shortcuts.
#include "viewer/shell/policy.h"

#include <gtest/gtest.h>

#include "tests/support/case_name.h"

namespace qs::viewer::bridge {
namespace {

// Without an address of its own this test build uses a loopback page. The URL keeps the path,
// while the origin ends after the port.
TEST(UiSourceBuiltIn, IsTheLoopbackTestPage) {
  auto source = ui_source_from_env();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->url, "http://127.0.0.1:47733/native-ui");
  EXPECT_EQ(source->origin, "http://127.0.0.1:47733");
}

// The accepted address is normalised: scheme and host in lower case, and port 443 dropped as the
// default for https. The rejected ones fail on the scheme, a missing host or a port that is not a
// number.
TEST(UiSourceFrom, NeedsHttpOrHttpsWithAHost) {
  auto s = ui_source_from("HTTPS://App.Quillstone.EXAMPLE:443/native-ui");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->url, "https://app.quillstone.example/native-ui");
  EXPECT_EQ(s->origin, "https://app.quillstone.example");
  EXPECT_FALSE(ui_source_from("ftp://example.com/native-ui"));
  EXPECT_FALSE(ui_source_from("about:blank"));
  EXPECT_FALSE(ui_source_from("http:///native-ui"));
  EXPECT_FALSE(ui_source_from("not a url"));
  EXPECT_FALSE(ui_source_from("https://host:xx443/native-ui"));
}

struct AllowCase {
  std::string name;
  std::string url;
  bool allowed;
};
std::string describe(const AllowCase& c) { return c.name; }

class Allows : public ::testing::TestWithParam<AllowCase> {};

TEST_P(Allows, ComparesSerialisedOrigins) {
  const UiSource source = *ui_source_from("https://app.quillstone.example/native-ui");
  EXPECT_EQ(source.allows(GetParam().url), GetParam().allowed) << GetParam().url;
}

// The port 65979 is 65536 + 443, so it would pass as the default port if it were cut to 16 bits;
// it must be refused as out of range. %61 is "a", so that host decodes to the page's own. "null"
// is how browsers write an opaque origin, and it must match no page. Backslashes are refused
// although browsers read them as slashes in https addresses.
INSTANTIATE_TEST_SUITE_P(
    Table, Allows,
    ::testing::ValuesIn(std::vector<AllowCase>{
        {"origin with slash", "https://app.quillstone.example/", true},
        {"other path and query", "https://app.quillstone.example/other?x=1#f", true},
        {"default port written", "https://app.quillstone.example:443/", true},
        {"upper case host and scheme", "HTTPS://APP.Quillstone.example", true},
        {"user info ignored", "https://user:pw@app.quillstone.example/", true},
        {"percent encoded host", "https://app.quillstone.ex%61mple/", true},
        {"http instead of https", "http://app.quillstone.example/", false},
        {"other port", "https://app.quillstone.example:8443/", false},
        {"other host", "https://evil.example/", false},
        {"sub domain", "https://x.app.quillstone.example/", false},
        {"port not digits", "https://app.quillstone.example:xx443/", false},
        {"port too large", "https://app.quillstone.example:65979/", false},
        {"about blank", "about:blank", false},
        {"data url", "data:text/html,hi", false},
        {"null text", "null", false},
        {"empty", "", false},
        {"backslash", "https:\\\\app.quillstone.example\\", false},
        {"non ascii host", "https://äpp.quillstone.example/", false},
    }),
    test::DescribedName{});

// A page on a punycode host is heard from that host's ASCII form only; the
// Unicode spelling (the same origin to a browser) is refused, never widened.
TEST(AllowsIdn, PunycodePageHost) {
  // %C3%BC is the UTF-8 form of "ü", so decoding a host must not open a way round the ASCII rule.
  // The ".evil" address shows that sharing a beginning with the page's host is not enough.
  const UiSource source = *ui_source_from("https://xn--bcher-kva.example/native-ui");
  EXPECT_EQ(source.origin, "https://xn--bcher-kva.example");
  EXPECT_TRUE(source.allows("https://xn--bcher-kva.example/"));
  EXPECT_TRUE(source.allows("https://XN--BCHER-KVA.example:443/x"));
  EXPECT_FALSE(source.allows("https://bücher.example/"));
  EXPECT_FALSE(source.allows("https://b%C3%BCcher.example/"));
  EXPECT_FALSE(source.allows("https://xn--bcher-kva.example.evil/"));
  EXPECT_FALSE(ui_source_from("https://bücher.example/native-ui"));
}

// Hosts are compared as written, without resolving names: "localhost" is refused although it
// usually means the same machine. The port must match exactly, so 47734 fails against 47733.
TEST(AllowsPorts, LoopbackPageOrigin) {
  const UiSource source = *ui_source_from_env();
  EXPECT_TRUE(source.allows("http://127.0.0.1:47733/"));
  EXPECT_FALSE(source.allows("http://127.0.0.1:47734/"));
  EXPECT_FALSE(source.allows("http://localhost:47733/"));
  EXPECT_FALSE(source.allows("https://127.0.0.1:47733/"));
}

// opened holds the address to hand on, already normalised, or nullopt when the link must not be
// opened.
struct ExternalCase {
  std::string name;
  std::string url;
  std::optional<std::string> opened;
};
std::string describe(const ExternalCase& c) { return c.name; }

class External : public ::testing::TestWithParam<ExternalCase> {};

TEST_P(External, OpensOnlyHttpAndHttpsNormalised) {
  EXPECT_EQ(external_url(GetParam().url), GetParam().opened) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, External,
    ::testing::ValuesIn(std::vector<ExternalCase>{
        {"mail link", "mailto:a@b.example", std::nullopt},
        {"javascript", "javascript:alert(1)", std::nullopt},
        {"file", "file:///etc/passwd", std::nullopt},
        {"custom scheme", "quillstone://connect?x=1", std::nullopt},
        {"upper case host", "http://Example.COM/Path?Q=1#F", "http://example.com/Path?Q=1#F"},
        {"empty path", "https://example.com", "https://example.com/"},
        {"default port", "http://example.com:80/a", "http://example.com/a"},
        {"other port kept", "https://example.com:8443/a", "https://example.com:8443/a"},
        {"dot segments", "https://example.com/a/./b/../c", "https://example.com/a/c"},
        {"ipv6 compressed", "http://[2001:DB8:0:0:0:0:0:1]:8080/", "http://[2001:db8::1]:8080/"},
        {"user info kept", "https://u:p@example.com/", "https://u:p@example.com/"},
        {"percent encoding in path kept", "https://example.com/a%20b", "https://example.com/a%20b"},
        {"unparseable", "https://exa mple.com/", std::nullopt},
        {"hex numeric host", "http://0x7f.1/", std::nullopt},
        {"integer host", "http://2130706433/", std::nullopt},
        {"encoded dot segments", "https://example.com/a/%2e%2E/c", "https://example.com/c"},
        {"quote in query", "https://example.com/?q='x'", "https://example.com/?q=%27x%27"},
        {"user info set", "https://us;er=x@example.com/", "https://us%3Ber%3Dx@example.com/"},
        {"punycode host", "https://XN--Bcher-KVA.example/b", "https://xn--bcher-kva.example/b"},
        {"idn host not opened", "https://bücher.example/", std::nullopt},
        {"idn host percent encoded", "https://b%C3%BCcher.example/", std::nullopt},
        {"encoded quote in host", "http://e%224999/x", std::nullopt},
        {"encoded letters in host", "http://EX%61mple.com/", "http://example.com/"},
    }),
    test::DescribedName{});

// Letter case does not matter. "Host busy" counts at the start of the text, so "a host busy
// somewhere" stays Unknown, while "Realtime" is recognised in the middle. Text that matches
// nothing, the empty one included, gives Unknown.
TEST(FailureReason, Table) {
  EXPECT_EQ(failure_reason("The host did not answer in time"), Reason::HostUnreachable);
  EXPECT_EQ(failure_reason("No network path to the host"), Reason::NatBlocked);
  EXPECT_EQ(failure_reason("HOST BUSY: another viewer"), Reason::HostBusy);
  EXPECT_EQ(failure_reason("Host busy"), Reason::HostBusy);
  EXPECT_EQ(failure_reason("the Realtime socket closed"), Reason::SignalingError);
  EXPECT_EQ(failure_reason("Signaling failed"), Reason::SignalingError);
  EXPECT_EQ(failure_reason("could not reach the Quillstone service"), Reason::SignalingError);
  EXPECT_EQ(failure_reason("channel join refused"), Reason::SignalingError);
  EXPECT_EQ(failure_reason("a host busy somewhere"), Reason::Unknown);
  EXPECT_EQ(failure_reason(""), Reason::Unknown);
}

// For a session that was already up, the same words mean something else than in failure_reason:
// "No network path" is NatBlocked there but ConnectionLost here. Text that names no loss is an
// ordinary end, Closed without a reason.
TEST(Ended, Table) {
  using R = std::pair<State, std::optional<Reason>>;
  EXPECT_EQ(ended("Connection closed by the host"), R(State::Failed, Reason::ConnectionLost));
  EXPECT_EQ(ended("CONNECTION CLOSED"), R(State::Failed, Reason::ConnectionLost));
  EXPECT_EQ(ended("No network path"), R(State::Failed, Reason::ConnectionLost));
  EXPECT_EQ(ended("signaling closed"), R(State::Failed, Reason::ConnectionLost));
  EXPECT_EQ(ended("Host ended the session"), R(State::Closed, std::nullopt));
  EXPECT_EQ(ended(""), R(State::Closed, std::nullopt));
}

// The first three flags are set and the last two clear for a shortcut to count. With KeyS,
// clearing the second or setting the fourth or fifth gives nothing. A key without a command gives
// nothing even with the right flags.
TEST(Shortcut, Table) {
  EXPECT_EQ(shortcut("KeyS", true, true, true, false, false), Command::Settings);
  EXPECT_EQ(shortcut("KeyQ", true, true, true, false, false), Command::Disconnect);
  EXPECT_EQ(shortcut("KeyS", true, true, true, true, false), std::nullopt);
  EXPECT_EQ(shortcut("KeyS", true, false, true, false, false), std::nullopt);
  EXPECT_EQ(shortcut("KeyS", true, true, true, false, true), std::nullopt);
  EXPECT_EQ(shortcut("KeyB", true, true, true, false, false), std::nullopt);
  EXPECT_EQ(shortcut("Digit1", true, true, true, false, false), std::nullopt);
}

struct Recorder : RendererTarget {
  std::vector<std::string> labels;
  // Copies the label, because a string_view need not outlive the call.
  void set_renderer(std::string_view label) override { labels.emplace_back(label); }
};

// The target and MAC_RENDERER are shared by the whole program, so this test sets the value before
// each observation and puts everything back at the end.
TEST(Renderer, FirstObserverIsKeptAndLabelFollowsTheValue) {
  Recorder first, second;
  MAC_RENDERER = 0;
  // Observing reports the current label at once, so the value has to be set before this call.
  observe_macos_renderer(first);
  EXPECT_EQ(first.labels, std::vector<std::string>{"AVSampleBufferDisplayLayer · VideoToolbox"});
  MAC_RENDERER = 2;
  // A second observer is told the label too, but does not replace the first as the target.
  observe_macos_renderer(second);
  EXPECT_EQ(second.labels, std::vector<std::string>{"AVSampleBufferDisplayLayer · display layer"});
  EXPECT_EQ(renderer_target(), &first);
  // A target that ends is let go; the next observer takes its place.
  forget_macos_renderer(second);
  // Forgetting an observer that is not the target must leave the target alone; otherwise one
  // window's end would silence another.
  EXPECT_EQ(renderer_target(), &first);
  forget_macos_renderer(first);
  EXPECT_EQ(renderer_target(), nullptr);
  // With no target this must do nothing. The single label in first shows that neither this call
  // nor the second observation reached it.
  tell_renderer_target("after");
  EXPECT_EQ(first.labels.size(), 1u);
  observe_macos_renderer(second);
  EXPECT_EQ(renderer_target(), &second);
  // The target is a plain pointer to a local object here, so it must be let go before the test
  // returns.
  forget_macos_renderer(second);
  MAC_RENDERER = 0;
}

}  // namespace
}  // namespace qs::viewer::bridge
