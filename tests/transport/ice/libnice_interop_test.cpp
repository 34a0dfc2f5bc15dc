// Our agent (through the Asio driver) against libnice on loopback, in both
// roles and with libnice nominating regularly or aggressively.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <thread>

#include "tests/transport/ice/nice_peer.h"
#include "transport/ice/driver.h"

namespace qs::ice {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::NicePeer;

struct Case {
  const char* name;
  bool ours_controlling;
  bool nice_regular_nomination;
};

class LibniceInterop : public ::testing::TestWithParam<Case> {
 protected:
  LibniceInterop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~LibniceInterop() override {
    ours_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <class P>
  bool wait(P pred, Duration limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(); });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unique_ptr<IceDriver> ours_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_, data_;
  State state_ = State::New;
  bool gathered_ = false;
};

TEST_P(LibniceInterop, ConnectsAndCarriesDataBothWays) {
  NicePeer nice(!GetParam().ours_controlling, GetParam().nice_regular_nomination);
  ASSERT_TRUE(nice.gather(5000ms));

  AgentConfig cfg;
  cfg.controlling = GetParam().ours_controlling;
  cfg.bind_list = {transport::SocketAddr(transport::IpAddr::v4_loopback(), 0)};
  DriverCallbacks cb;
  cb.on_candidate = [&](const event::LocalCandidate& c) {
    std::lock_guard l(mu_);
    lines_.push_back(c.candidate.to_line());
  };
  cb.on_gathering_complete = [&] {
    std::lock_guard l(mu_);
    gathered_ = true;
    cv_.notify_all();
  };
  cb.on_state = [&](State s) {
    std::lock_guard l(mu_);
    state_ = s;
    cv_.notify_all();
  };
  cb.on_data = [&](ByteView d) {
    std::lock_guard l(mu_);
    data_.emplace_back(d.begin(), d.end());
    cv_.notify_all();
  };
  ours_ = std::make_unique<IceDriver>(io_, cfg, SocketHook{}, cb);
  ASSERT_TRUE(ours_->set_remote_credentials({nice.ufrag(), nice.pwd()}));
  const auto nice_lines = nice.candidate_lines();
  ASSERT_FALSE(nice_lines.empty());
  for (const auto& l : nice_lines) ASSERT_TRUE(ours_->add_remote_candidate(l)) << l;
  ASSERT_TRUE(ours_->start());
  ASSERT_TRUE(wait([&] { return gathered_; }));
  std::vector<std::string> lines;
  {
    std::lock_guard l(mu_);
    lines = lines_;
  }
  const Credentials creds = ours_->local_credentials();
  ASSERT_TRUE(nice.set_remote(creds.ufrag, creds.pwd, lines));

  ASSERT_TRUE(wait([&] { return state_ == State::Connected; })) << to_string(ours_->state());
  ASSERT_TRUE(nice.wait_ready(10000ms));
  EXPECT_EQ(ours_->controlling(), GetParam().ours_controlling);

  ASSERT_TRUE(ours_->send(as_bytes("to libnice")));
  EXPECT_TRUE(nice.wait_received("to libnice", 5000ms));
  ASSERT_TRUE(nice.send("to quillstone"));
  EXPECT_TRUE(wait([&] { return !data_.empty() && data_.back() == "to quillstone"; }, 5s));
  const Stats s = ours_->stats();
  ASSERT_NE(s.selected_pair(), nullptr);
  EXPECT_EQ(s.candidate(s.selected_pair()->remote_id)->address, "127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(
    Roles, LibniceInterop,
    ::testing::Values(Case{"ours_controlling", true, true},
                      Case{"ours_controlled_regular", false, true},
                      Case{"ours_controlled_aggressive", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qs::ice
