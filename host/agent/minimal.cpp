// Small stand-ins for neighbours the caller leaves unset: an input link that
// takes hand-overs at once, port mapping that maps nothing, and sessions that
// negotiate with the SDP layer alone. Also the link to the real input thread.
#include <fmt/format.h>

#include <random>

#include "base/log.h"
#include "base/random.h"
#include "host/agent/agent.h"
#include "host/agent/input_link.h"
#include "protocol/log_text.h"
#include "transport/sdp/negotiate.h"

namespace qs::host::agent {
namespace {

class IdleInputLink final : public InputLink {
 public:
  Task<void> hand_over(bool) override { co_return; }
};

class ThreadInputLink final : public InputLink {
 public:
  explicit ThreadInputLink(input::InputHandle handle) : handle_(std::move(handle)) {}
  Task<void> hand_over(bool end_of_run) override {
    auto job = [this, end_of_run] { input::send_command_blocking(handle_, end_of_run); };
    auto task = run_blocking(std::move(job));
    co_await std::move(task);
  }
  std::optional<input::InputHandle> handle() const override { return handle_; }

 private:
  input::InputHandle handle_;
};

class UnmappedPortMapping final : public PortMapping {
 public:
  void start(asio::any_io_executor, const std::string&) override {}
  local::reachability::Reachability current() const override { return local::reachability::Reachability::initial(); }
  Task<void> unmap() override { co_return; }
};

std::string random_fingerprint() {
  std::random_device device;
  std::string out;
  for (int i = 0; i < 32; ++i) out += fmt::format("{}{:02X}", i ? ":" : "", device() & 0xff);
  return out;
}

sdp::AnswerOptions answer_options() {
  using sdp::MediaKind;
  sdp::AnswerOptions o;
  o.transport.ice_ufrag = random_text(8, kIceCharacters);
  o.transport.ice_pwd = random_text(24, kIceCharacters);
  o.transport.fingerprint = {"sha-256", random_fingerprint()};
  std::random_device device;
  o.transport.session_id = (std::uint64_t{device()} << 31) ^ device();
  auto& c = o.capabilities;
  c.codecs.push_back({MediaKind::Video, "video/H264", 102, 90000, 0,
                      "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}});
  c.codecs.push_back({MediaKind::Video, "video/flexfec-03", 53, 90000, 0, "repair-window=10000000", {}});
  c.codecs.push_back({MediaKind::Audio, "audio/opus", 111, 48000, 2, "minptime=10;useinbandfec=1;stereo=1", {}});
  c.feedback = {{MediaKind::Video, "nack"}, {MediaKind::Video, "nack pli"}};
  o.tracks = {{MediaKind::Video, "quillstone", "screen", device(), device(), "quillstone"},
              {MediaKind::Audio, "quillstone", "audio", device(), std::nullopt, "quillstone"}};
  return o;
}

// Negotiates and keeps the descriptions; streams nothing. It counts as
// connected once it has answered, so that one viewer at a time holds the
// host as with a full session.
class AnsweringSession final : public ViewerSession {
 public:
  explicit AnsweringSession(std::string id) : id_(std::move(id)), options_(answer_options()) {}

  const std::string& id() const override { return id_; }
  bool connected() const override { return connected_.load(); }

  Result<void> parse_offer(const std::string& text) override {
    auto parsed = QS_TRY(sdp::parse(text));
    parsed_ = std::move(parsed);
    return {};
  }
  Task<Result<void>> set_remote_offer(const std::string&) override {
    if (!parsed_) co_return fail("no offer");
    remote_ = std::move(parsed_);
    parsed_.reset();
    co_return Result<void>();
  }
  Task<Result<std::string>> create_answer() override {
    if (!remote_) co_return fail("no remote offer");
    auto answer = sdp::build_answer(*remote_, options_);
    if (!answer) co_return fail(std::move(answer).error());
    co_return sdp::write(*answer);
  }
  Task<Result<void>> set_local_answer(const std::string& text) override {
    local_ = text;
    connected_.store(true);
    co_return Result<void>();
  }
  Task<Result<void>> add_candidate(const protocol::IceCandidateInit& candidate) override {
    if (candidate.candidate.rfind("candidate:", 0) != 0 && !candidate.candidate.empty())
      co_return fail("not a candidate line");
    ++candidates_;
    co_return Result<void>();
  }
  void start_events() override {}
  Task<void> close() override { co_return; }

 private:
  std::string id_;
  sdp::AnswerOptions options_;
  std::optional<sdp::SessionDescription> parsed_;
  std::optional<sdp::SessionDescription> remote_;
  std::string local_;
  std::size_t candidates_ = 0;
  std::atomic<bool> connected_{false};
};

class AnsweringFactory final : public SessionFactory {
 public:
  Task<Result<std::unique_ptr<ViewerSession>>> build(SessionStart start) override {
    std::unique_ptr<ViewerSession> session = std::make_unique<AnsweringSession>(start.session_id);
    co_return std::move(session);
  }
};

}  // namespace

std::shared_ptr<InputLink> idle_input_link() { return std::make_shared<IdleInputLink>(); }
std::shared_ptr<PortMapping> unmapped_port_mapping() { return std::make_shared<UnmappedPortMapping>(); }
std::shared_ptr<SessionFactory> answering_session_factory() { return std::make_shared<AnsweringFactory>(); }

std::function<Result<std::shared_ptr<InputLink>>()> input_thread_starter(
    std::function<input::InputServices()> services) {
  return [services = std::move(services)]() -> Result<std::shared_ptr<InputLink>> {
    input::InputServices s = services ? services() : input::InputServices{};
    input::apply_environment(s);
    auto handle = QS_TRY(input::start_thread(std::move(s)));
    return std::shared_ptr<InputLink>(std::make_shared<ThreadInputLink>(std::move(handle)));
  };
}

}  // namespace qs::host::agent
