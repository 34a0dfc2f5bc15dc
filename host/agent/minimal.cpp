// Small stand-ins for neighbours the caller leaves unset: an input link that
// takes hand-overs at once and port mapping that maps nothing. Also the link
// to the real input thread.
#include "host/agent/agent.h"
#include "host/agent/input_link.h"

namespace qs::host::agent {
namespace {

class IdleInputLink final : public InputLink {
 public:
  Task<void> hand_over(bool) override { co_return; }
};

class ThreadInputLink final : public InputLink {
 public:
  explicit ThreadInputLink(input::InputHandle handle) : handle_(std::move(handle)) {}
  // The blocking send runs through run_blocking, away from the coroutine. The job uses `this`, so
  // the link must stay alive until the await is over.
  Task<void> hand_over(bool end_of_run) override {
    auto job = [this, end_of_run] { input::send_command_blocking(handle_, end_of_run); };
    auto task = run_blocking(std::move(job));
    co_await std::move(task);
  }
  std::optional<input::InputHandle> handle() const override { return handle_; }

 private:
  input::InputHandle handle_;
};

// Lets callers use port mapping without checking for its absence: starting and unmapping do
// nothing, and the reachability stays at its initial value.
class UnmappedPortMapping final : public PortMapping {
 public:
  void start(asio::any_io_executor, const std::string&) override {}
  local::reachability::Reachability current() const override { return local::reachability::Reachability::initial(); }
  Task<void> unmap() override { co_return; }
};

}  // namespace

std::shared_ptr<InputLink> idle_input_link() { return std::make_shared<IdleInputLink>(); }
std::shared_ptr<PortMapping> unmapped_port_mapping() { return std::make_shared<UnmappedPortMapping>(); }

std::function<Result<std::shared_ptr<InputLink>>()> input_thread_starter(
    std::function<input::InputServices()> services) {
  // Nothing starts until the returned function is called, and each call starts a new input thread.
  // An empty `services` gives default ones, and the environment is applied after either choice. A
  // failed start is returned as an error and no link is made.
  return [services = std::move(services)]() -> Result<std::shared_ptr<InputLink>> {
    input::InputServices s = services ? services() : input::InputServices{};
    input::apply_environment(s);
    auto handle = QS_TRY(input::start_thread(std::move(s)));
    return std::shared_ptr<InputLink>(std::make_shared<ThreadInputLink>(std::move(handle)));
  };
}

}  // namespace qs::host::agent
