// `quillstone-client --headless` as a process against `quillstone-host run`
// on loopback: the account stand-in issues the grant (its ticket from the
// development issuer for the host's agent token), the realtime stand-in
// carries the sealed signalling, the STUN stand-in answers the viewer's
// gathering. Status lines in order, a statistics line a second, the Annex B
// dump decoded with libavcodec, a busy host, Ctrl-C and `--headless 0`.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "platform/linux/file_credential_store.h"
#include "tests/host/encode/decode.h"
#include "tests/support/temp_folder.h"
#include "tests/viewer/main/account_agent.h"
#include "tools/local-services/stun_server.h"
#include "viewer/app/grant.h"
#include "viewer/media/h264.h"

namespace qs::process_test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The index of the first line that starts with `prefix`, or the line count.
std::size_t first_with(const std::vector<std::string>& lines, std::string_view prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind(prefix, 0) == 0) return i;
  return lines.size();
}

// One statistics line's figures.
struct StatsLine {
  unsigned fps = 0;
  unsigned keyframes = 0;
  unsigned audio_packets = 0;
};
std::optional<StatsLine> parse_stats(const std::string& line) {
  StatsLine s;
  unsigned kbps = 0;
  if (std::sscanf(line.c_str(), "video %u fps %u kbit/s", &s.fps, &kbps) != 2) return std::nullopt;
  const auto k = line.find("| keyframes ");
  const auto a = line.find("| audio packets ");
  if (k == std::string::npos || a == std::string::npos) return std::nullopt;
  s.keyframes = static_cast<unsigned>(std::stoul(line.substr(k + 12)));
  s.audio_packets = static_cast<unsigned>(std::stoul(line.substr(a + 16)));
  return s;
}

class HeadlessProgram : public AccountAgentTest {
 protected:
  void SetUp() override {
    AccountAgentTest::SetUp();
    if (IsSkipped()) return;
    stun_ = std::move(*local_services::StunServer::start());
  }

  // A fresh connect link for the host, from the stand-in's grant route.
  std::string link() {
    auto grant = this->grant();
    EXPECT_TRUE(grant) << grant.error().message();
    return grant ? viewer::grant::to_link(*grant) : std::string();
  }

  SpawnOptions client(const std::vector<std::string>& args) {
    SpawnOptions o;
    o.argv = {QS_CLIENT_PROGRAM};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.search_path = false;
    o.env = environment_with({{"HOME", home_.root()},
                              {"NO_COLOR", "1"},
                              {"QUILLSTONE_SESSION_STUN", "stun:" + stun_->address().to_string()},
                              {"QUILLSTONE_DISABLE_PORT_MAPPING", "1"},
                              {"QUILLSTONE_API", account_->base_url()}});
    return o;
  }

  // A run to its end with the link on standard input.
  Output run(const std::vector<std::string>& args, std::chrono::seconds limit = 40s) {
    return run_with(args, link(), limit);
  }
  Output run_with(const std::vector<std::string>& args, const std::string& link, std::chrono::seconds limit = 40s) {
    auto r = run_capture(client(args), link + "\n", limit);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : Output{};
  }

  std::unique_ptr<local_services::StunServer> stun_;
  TempFolder home_;
};

TEST_F(HeadlessProgram, ReceivesForTheGivenSecondsAndDumpsTheVideo) {
  auto& host = start({{"QUILLSTONE_TEST_TONE", "1"}});
  ASSERT_TRUE(wait_joined()) << host.output();
  TempFolder out;
  const std::string dump = out.path("received.h264");
  const auto started = std::chrono::steady_clock::now();
  auto r = run({"--headless", "10", "--home-grant-stdin", "--bind", "127.0.0.1:0", "--dump", dump});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.status.exited && r.status.code == 0) << r.out << r.err << host.output();
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 25s);

  const auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_EQ(lines.front(), "connecting to Process Mac (" + std::string(kDevice) + ")");
  const std::size_t order[] = {first_with(lines, "connecting to "), first_with(lines, "Connecting"),
                               first_with(lines, "Answered"),       first_with(lines, "Connected"),
                               first_with(lines, "video "),         first_with(lines, "ended: ")};
  for (std::size_t i = 1; i < std::size(order); ++i) {
    EXPECT_LT(order[i], lines.size()) << i << "\n" << r.out;
    EXPECT_LT(order[i - 1], order[i]) << i << "\n" << r.out;
  }
  EXPECT_EQ(lines.back().rfind("ended: ", 0), 0u) << r.out;
  EXPECT_LT(first_with(lines, "Path("), lines.size()) << r.out;

  // About one statistics line a second; counters never fall, key frames and
  // frames arrive, audio packets rise.
  std::vector<StatsLine> stats;
  for (const auto& l : lines)
    if (auto s = parse_stats(l)) stats.push_back(*s);
  ASSERT_GE(stats.size(), 5u) << r.out;
  EXPECT_LE(stats.size(), 12u) << r.out;
  for (std::size_t i = 1; i < stats.size(); ++i) {
    EXPECT_GE(stats[i].keyframes, stats[i - 1].keyframes);
    EXPECT_GE(stats[i].audio_packets, stats[i - 1].audio_packets);
  }
  EXPECT_GE(stats.back().keyframes, 1u) << r.out;
  EXPECT_GT(stats.back().audio_packets, stats.front().audio_packets) << r.out;
  EXPECT_TRUE(std::any_of(stats.begin(), stats.end(), [](const StatsLine& s) { return s.fps > 0; })) << r.out;

  // The dump: start codes and NAL units only, access unit after access unit,
  // which libavcodec decodes.
  const std::string bytes = read_whole_file(dump).value();
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\0\1", 4));
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto nals = viewer::h264::nal_units({data, bytes.size()});
  const auto units = viewer::h264::group_access_units(nals, false);
  ASSERT_GE(units.size(), 10u);
  test::Decoder decoder(false, true);
  std::size_t decoded = 0;
  for (const auto& unit : units) {
    std::vector<std::uint8_t> au;
    for (const auto& nal : unit) {
      au.insert(au.end(), {0, 0, 0, 1});
      au.insert(au.end(), nal.data(), nal.data() + nal.size());
    }
    if (decoder.decode_only(au)) ++decoded;
  }
  EXPECT_GE(decoded, units.size() / 2) << units.size();
}

TEST_F(HeadlessProgram, BusyHostEndsTheRunAndCtrlCEndsTheOther) {
  auto& host = start();
  ASSERT_TRUE(wait_joined()) << host.output();
  // The first viewer holds the host.
  auto in = make_pipe();
  auto out = make_pipe();
  ASSERT_TRUE(in && out);
  SpawnOptions o = client({"--headless", "60", "--home-grant-stdin", "--bind", "127.0.0.1:0"});
  o.fds = {{0, in->read.get()}, {1, out->write.get()}};
  auto first = spawn(o);
  ASSERT_TRUE(first) << first.error().to_string();
  in->read.reset();
  out->write.reset();
  const std::string line = link() + "\n";
  ASSERT_TRUE(write_all(in->write.get(), line));
  std::string seen;
  auto read_more = [&](std::chrono::milliseconds wait) {
    pollfd p{out->read.get(), POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      const ssize_t n = ::read(out->read.get(), buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
      wait = 0ms;
    }
  };
  ASSERT_TRUE(eventually([&] {
    read_more(50ms);
    return seen.find("\nConnected\n") != std::string::npos;
  })) << seen << host.output();

  // The second is turned away: its reason, status 0, long before its time.
  const auto started = std::chrono::steady_clock::now();
  auto busy = run({"--headless", "30", "--home-grant-stdin", "--bind", "127.0.0.1:0"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(busy.status.exited && busy.status.code == 0) << busy.out << busy.err;
  EXPECT_EQ(lines_of(busy.out).back(), "ended: Host busy: Another viewer is connected to this computer.")
      << busy.out << busy.err;

  // Ctrl-C on the first: a clean close, then status 0.
  ASSERT_TRUE(first->signal(SIGINT));
  std::optional<ExitStatus> status;
  ASSERT_TRUE(eventually([&] {
    read_more(20ms);
    auto r = first->try_wait();
    if (r && *r) status = **r;
    return status.has_value();
  }, 10s)) << seen;
  EXPECT_TRUE(status->exited && status->code == 0) << status->to_string();
  read_more(100ms);
  EXPECT_EQ(lines_of(seen).back().rfind("ended: ", 0), 0u) << seen;
}

TEST_F(HeadlessProgram, ZeroSecondsStartsAndClosesAtOnce) {
  auto& host = start();
  ASSERT_TRUE(wait_joined()) << host.output();
  const auto started = std::chrono::steady_clock::now();
  auto r = run({"--headless", "0", "--home-grant-stdin", "--bind", "127.0.0.1:0"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.out << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out << r.err;
  EXPECT_EQ(lines.front().rfind("connecting to Process Mac", 0), 0u);
  EXPECT_EQ(lines.back().rfind("ended: ", 0), 0u) << r.out;
}

TEST_F(HeadlessProgram, ALinkFromStandardInputIsCheckedWithTheAccount) {
  auto& host = start();
  ASSERT_TRUE(wait_joined()) << host.output();
  // The viewer is signed in: its token where the program keeps it.
  const std::string token = app_->issue_token();
  platform::linux_impl::FileCredentialStore store(home_.path(".local/share/quillstone/credentials"));
  auto item = store.item(viewer::account::kCredentialService, viewer::account::kCredentialAccount);
  ASSERT_TRUE(item);
  ASSERT_TRUE((*item)->write(token));
  auto grant = viewer::account::grant(token, kDevice);
  ASSERT_TRUE(grant);
  const auto grants = account_->requests_to(local_services::AppAccount::grant_path(kDevice)).size();

  // Long enough to connect on a loaded machine (the run's seconds count from
  // its start).
  auto r = run_with({"--headless", "8", "--link-stdin", "--bind", "127.0.0.1:0"}, viewer::grant::to_link(*grant));
  EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.out << r.err;
  const auto lines = lines_of(r.out);
  EXPECT_LT(first_with(lines, "Connected"), lines.size()) << r.out << r.err;
  // The account service gave the program a grant of its own for the link.
  EXPECT_EQ(account_->requests_to(local_services::AppAccount::grant_path(kDevice)).size(), grants + 1);
}

TEST_F(HeadlessProgram, UnwritableDumpFailsBeforeAnything) {
  auto r = run({"--headless", "5", "--home-grant-stdin", "--dump", home_.path("no/such/folder/x.h264")});
  EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: No such file or directory (os error 2)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qs::process_test
