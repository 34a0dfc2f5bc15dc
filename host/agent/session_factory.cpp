// The agent's view of a host session.
#include "host/agent/session_factory.h"

#include "transport/sdp/negotiate.h"

namespace qs::host::agent {
namespace {

// The run's height ceiling: config.json has no height setting, so a session
// streams at most 2160 lines (4K), below what the viewer asks.
constexpr std::uint32_t kHeightCeiling = 2160;

// Adapts the host session module to the agent's interfaces. The factory turns a SessionStart into
// the module's build inputs, awaits the build and wraps the result in a session object that
// forwards the loop's calls. The wrapper owns the underlying session, so releasing it releases
// that too, and it keeps the event hooks until `start_events` needs them.
class FullSession final : public ViewerSession {
 public:
  FullSession(std::unique_ptr<session::ViewerSession> session, session::EventHooks hooks)
      : session_(std::move(session)), hooks_(std::move(hooks)) {}

  const std::string& id() const override { return session_->id(); }
  bool connected() const override { return session_->connected(); }

  Result<void> parse_offer(const std::string& sdp) override {
    // Only tests that the offer parses; the parsed form is dropped, and `set_remote_offer` gets
    // the text again.
    QS_TRY(sdp::parse(sdp));
    return {};
  }
  Task<Result<void>> set_remote_offer(const std::string& sdp) override {
    auto set = session_->set_remote_offer(sdp);
    co_return co_await std::move(set);
  }
  Task<Result<std::string>> create_answer() override { return session_->create_answer(); }
  Task<Result<void>> set_local_answer(const std::string& sdp) override {
    auto set = session_->set_local_answer(sdp);
    co_return co_await std::move(set);
  }
  Task<Result<void>> add_candidate(const protocol::IceCandidateInit& candidate) override {
    auto add = session_->add_remote_candidate(candidate);
    // Whatever this await yields is not passed on: the caller gets success once it completes.
    co_await std::move(add);
    co_return Result<void>();
  }
  void start_events() override { session_->start_events(hooks_); }
  Task<void> close() override { return session_->close(); }

 private:
  std::unique_ptr<session::ViewerSession> session_;
  session::EventHooks hooks_;
};

class FullFactory final : public SessionFactory {
 public:
  explicit FullFactory(SessionWiring wiring) : wiring_(std::move(wiring)) {}

  Task<Result<std::unique_ptr<ViewerSession>>> build(SessionStart start) override {
    session::BuildInputs in;
    in.caps = std::move(start.caps);
    in.session_id = std::move(start.session_id);
    const StreamSettings& s = start.settings;
    in.limits = session::HostLimits{s.max_fps, kHeightCeiling, s.max_bitrate_kbps, s.encoder, s.match_display};
    in.signals = std::move(start.signals);
    in.session_end = std::move(start.ended);
    std::shared_ptr<InputLink> link = std::move(start.input);
    // Without a link, both input members keep their defaults.
    if (link) {
      in.input = link->handle();
      // The captured shared_ptr keeps the link alive as long as this function object is kept. A
      // coroutine lambda reads its captures from the closure, not from its own frame, so the
      // closure has to outlive the task it returns.
      in.input_start = [link]() -> Task<void> {
        auto handing = link->hand_over(false);
        co_await std::move(handing);
      };
    }
    auto building = session::build_viewer_session(wiring_.builder, std::move(in));
    auto built = co_await std::move(building);
    if (!built) co_return fail(std::move(built).error());
    // Reads `wiring_` after the await, so the factory has to stay alive until the build completes.
    // The hooks are copied, which leaves the wiring intact for the next viewer.
    std::unique_ptr<ViewerSession> session = std::make_unique<FullSession>(std::move(*built), wiring_.hooks);
    co_return std::move(session);
  }

 private:
  SessionWiring wiring_;
};

}  // namespace

std::shared_ptr<SessionFactory> viewer_session_factory(SessionWiring wiring) {
  return std::make_shared<FullFactory>(std::move(wiring));
}

}  // namespace qs::host::agent
