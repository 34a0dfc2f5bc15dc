// Signalling over the standard streams, through pipes: the SIGNAL lines,
// the lines read and skipped, the bound on a line, and a closed output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "viewer/connect/stdio.h"

namespace qs::viewer::signal {
namespace {

using protocol::SignalMessage;

// The line breaks in the SDP are escaped in JSON, so the serialized message still fits on one
// line.
SignalMessage answer(std::string from = "host", std::string session = "s1") {
  return SignalMessage(protocol::signal::Answer{std::move(from), std::move(session), "v=0\r\na=x\r\n"});
}
std::string text(const SignalMessage& m) {
  std::string s;
  m.serialize(s);
  return s;
}

// Closes nothing by itself: the fixture closes the ends the test keeps, and -1 marks an end
// already closed.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // EXPECT rather than ASSERT, because a constructor cannot hold the return that ASSERT
    // contains.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
};

// The code under test reads in_.r and writes out_.w; the test holds the opposite ends, feeding
// in_.w and reading out_.r.
class Stdio : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = stdio(rt_.executor(), StdioStreams{in_.r, out_.w, true});
    ASSERT_TRUE(s);
    sig_ = std::move(*s);
  }
  // The input is closed first, so the reader meets its end, then the handle goes, and the runtime
  // stops last.
  void TearDown() override {
    if (in_.w >= 0) ::close(in_.w);
    if (out_.r >= 0) ::close(out_.r);
    sig_ = {};
    rt_.stop();
  }
  void write_in(std::string_view bytes) { ASSERT_TRUE(write_all(in_.w, bytes)); }
  void close_in() {
    ::close(in_.w);
    // Keeps TearDown from closing the same number twice, by then perhaps another descriptor.
    in_.w = -1;
  }
  std::optional<SignalMessage> recv() {
    return rt_.block_on([this]() -> Task<std::optional<SignalMessage>> { co_return co_await sig_.incoming.recv(); }());
  }
  // Reads output until `n` lines have come.
  std::vector<std::string> read_lines(std::size_t n) {
    std::vector<std::string> lines;
    std::string buf;
    char c[4096];
    // One read may bring part of a line or several, so the rest stays in buf. If the output ends
    // early, fewer than n lines come back, and callers must check the size before indexing.
    while (lines.size() < n) {
      const ssize_t got = ::read(out_.r, c, sizeof c);
      if (got <= 0) break;
      buf.append(c, static_cast<std::size_t>(got));
      for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
        lines.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
    }
    return lines;
  }

  Runtime rt_{2};
  Pipe in_, out_;
  Signaling sig_;
};

TEST_F(Stdio, EachSentMessageIsOneSignalLineInOrder) {
  protocol::ViewerCapabilities caps;
  caps.max_fps = 30;
  const SignalMessage hello(protocol::signal::Hello{"viewer", "probe-1", caps});
  const SignalMessage offer(protocol::signal::Offer{"viewer", "probe-1", "v=0\r\n"});
  // Over the standard streams there is no granted session to hand back.
  EXPECT_FALSE(sig_.session);
  ASSERT_TRUE(sig_.outgoing.send(hello));
  ASSERT_TRUE(sig_.outgoing.send(offer));
  auto lines = read_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SIGNAL " + text(hello));
  EXPECT_EQ(lines[1], "SIGNAL " + text(offer));
}

// Of eight inputs three come out. The blank line, the text that is no JSON, the unknown type and
// the message with trailing text are skipped without ending the reading.
TEST_F(Stdio, ReadsLinesSkipsUnreadableOnesAndEndsWithTheInput) {
  write_in(text(answer()) + "\n");
  write_in(text(answer("viewer", "other")) + "\r\n");  // delivered whatever its sender and session
  write_in("\n");
  write_in("not json\n");
  // The prefix belongs to the output only; on input it makes the line unreadable.
  write_in("SIGNAL " + text(answer()) + "\n");
  write_in(text(answer()) + " trailing\n");
  write_in(R"({"type":"mystery","from":"host","sessionId":"s1"})"
           "\n");
  write_in(text(SignalMessage(protocol::signal::Bye{"host", "s1"})));  // the last line needs no newline
  close_in();
  auto a = recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, answer());
  auto b = recv();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, answer("viewer", "other"));
  auto c = recv();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, SignalMessage(protocol::signal::Bye{"host", "s1"}));
  EXPECT_FALSE(recv());
}

TEST_F(Stdio, ALineOverOneMebibyteIsSkippedAndTheNextIsRead) {
  // Written from another thread: the reader drains the pipe while it goes.
  std::thread writer([this] {
    // Well formed apart from its size, so nothing but the bound can be the reason for skipping it.
    std::string huge = R"({"type":"answer","from":"host","sessionId":"s1","sdp":")";
    huge += std::string(2 << 20, 'x');
    huge += "\"}\n";
    write_in(huge);
    write_in(text(answer()) + "\n");
    close_in();
  });
  auto m = recv();
  // Joined before the first ASSERT, since leaving the test with a joinable thread would end the
  // whole program.
  writer.join();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, answer());
  EXPECT_FALSE(recv());
}

TEST_F(Stdio, AClosedOutputStopsOnlyTheWriter) {
  ::close(out_.r);
  out_.r = -1;
  // Succeeds although nobody reads, because sending only queues the message. The failure shows up
  // later, and the loop allows it about a second: 500 tries, 2 ms apart.
  ASSERT_TRUE(sig_.outgoing.send(answer("viewer")));
  // The writer fails on its first line and drops its end; sends then fail.
  for (int i = 0; i < 500 && sig_.outgoing.send(answer("viewer")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(sig_.outgoing.send(answer("viewer")));
  // Reading goes on.
  write_in(text(answer()) + "\n");
  auto m = recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, answer());
}

// With a bound of 7, "1234" and "5678" add up to 8 bytes, so everything up to the newline is
// dropped and "ok" is the next line. A carriage return is removed even when it comes in a feed of
// its own.
TEST(LineReader, BoundCarriageReturnAndSplitFeeds) {
  struct Case {
    std::vector<std::string> feeds;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"ab\ncd\r\n"}, {"ab", "cd"}},
      {{"a", "b", "\r", "\n"}, {"ab"}},
      {{"12345678\nok\n"}, {"ok"}},          // 8 bytes: over the bound of 7
      {{"1234", "5678", "\nok"}, {"ok"}},    // over the bound across feeds
      {{"1234567\n"}, {"1234567"}},          // at the bound
      {{"a\r\r\n"}, {"a\r"}},                // only one carriage return goes
      {{"tail"}, {"tail"}},
  };
  for (const auto& c : cases) {
    LineReader r(7);
    std::vector<std::string> got;
    // Copies each line, so the results do not depend on the buffer behind the view.
    auto take = [&](std::string_view l) { got.emplace_back(l); };
    for (const auto& f : c.feeds) r.feed(f, take);
    // Hands over a last line without a newline, such as "tail".
    r.end(take);
    EXPECT_EQ(got, c.lines) << c.feeds.front();
  }
}

}  // namespace
}  // namespace qs::viewer::signal
