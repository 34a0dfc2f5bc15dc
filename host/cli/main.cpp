// The quillstone-host program: the wiring that chooses the platform layers
// and the agent's neighbours, then the entry point.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <future>

#include "host/agent/agent.h"
#include "host/agent/input_link.h"
#include "host/agent/session_factory.h"
#include "host/capture/virtual_display.h"
#include "host/cli/encoder_limits.h"
#include "host/cli/mute_setup.h"
#include "host/cli/entry.h"
#include "host/cli/process.h"
#include "host/display/helper_serve.h"
#include "host/display/process_config.h"
#include "host/exchange/channel_task.h"
#include "host/exchange/general_pasteboard.h"
#include "host/records/main_display.h"
#include "host/session/channel_tasks.h"
#include "host/session/display_jobs.h"
#include "platform/linux/display_server.h"
#include "platform/linux/xtest_injector.h"

namespace {

// The input thread injects through XTest where an X display is reachable;
// elsewhere it reports injection as unavailable and drops input. Its
// clipboard is the X11 clipboard of the same display.
qs::input::InputServices input_services() {
  qs::input::InputServices s;
  s.make_injector = []() -> qs::Result<std::shared_ptr<qs::platform::InputInjector>> {
    auto injector = QS_TRY(qs::platform::linux_x11::XTestInjector::open());
    return std::shared_ptr<qs::platform::InputInjector>(std::move(injector));
  };
  s.displays = qs::platform::linux_impl::make_display_server();
  s.make_pasteboard = qs::exchange::general_pasteboard;
  // Pointer positions on the session's virtual display map onto its size.
  s.env.virtual_display_size = qs::display::virtual_points;
  return s;
}

// `run` and `pair --run`: the agent runs on the program's runtime, on a
// strand of its own, while the dispatcher's blocking worker waits for it.
qs::Result<void> run_agent(qs::Config& config) {
  qs::Runtime* runtime = qs::main::current_runtime();
  if (!runtime) return qs::fail("the agent needs the program's runtime");
  auto options = qs::agent::AgentOptions::from_environment();
  options.neighbours.start_input = qs::agent::input_thread_starter(input_services);
  // Each viewer gets a full session: its peer connection on the program's
  // runtime, the process's port gate and router state, the shared encoder
  // limits. Its channel and media tasks come in through the hooks.
  qs::agent::SessionWiring sessions{qs::session::BuilderConfig::program(runtime->context()), {}};
  sessions.builder.limits = qs::encoder_load::shared_limits();
  // Each session's display changes go through its display jobs on the
  // process's window server (opened here, before any session needs it).
  (void)qs::display::process_config();
  sessions.builder.make_display =
      qs::session::display_jobs_maker(qs::display::process_services, qs::synthetic_capture_on());
  // The `input`, `motion-v1` and `control` channels are served; `host-mute`
  // goes to the process's speaker mute.
  auto hooks = qs::session::default_hooks();
  hooks.host_mute = qs::session::mute_hook(qs::config::mute_setup(runtime->executor()));
  sessions.hooks.channels = qs::session::channel_tasks(std::move(hooks), qs::real_clock());
  // `exchange`: clipboard and files, through the session's input handle.
  sessions.hooks.channels.exchange = [](std::shared_ptr<qs::datachannel::DataChannel> channel,
                                        std::shared_ptr<qs::session::SessionShared> shared) -> qs::Task<void> {
    if (!shared->input) {
      auto drained = qs::session::drain_channel(std::move(channel), std::move(shared));
      co_await std::move(drained);
      co_return;
    }
    qs::input::InputHandle input = *shared->input;
    qs::exchange::SessionValues values;
    values.pace = shared->exchange_pace;
    auto served = qs::exchange::channel_task(std::move(channel), std::move(input), std::move(values));
    co_await std::move(served);
  };
  options.neighbours.sessions = qs::agent::viewer_session_factory(std::move(sessions));
  std::promise<qs::Result<void>> done;
  auto finished = done.get_future();
  auto body = [&done](qs::Config c, qs::agent::AgentOptions o) -> qs::Task<void> {
    auto agent = qs::agent::run(std::move(c), std::move(o));
    auto result = co_await std::move(agent);
    done.set_value(std::move(result));
  };
  boost::asio::co_spawn(boost::asio::make_strand(runtime->executor()), body(config, std::move(options)),
                        [&done](std::exception_ptr e) {
                          if (e) done.set_exception(e);
                        });
  return finished.get();
}

}  // namespace

int main() {
  // The pair and link calls report the main display's size: from the
  // synthetic display list while synthetic capture is on, else from the
  // display layer of this platform.
  qs::capture::set_main_display_source([] {
    if (qs::synthetic_capture_on()) return qs::capture::kFallbackDisplaySize;
    auto displays = qs::platform::linux_impl::make_display_server();
    return qs::capture::main_display_size(false, *displays);
  });
  // `display-helper`: the child that owns a session's virtual display,
  // serving its standard input and output.
  qs::main::set_display_helper([] { return qs::display_helper::serve(0, 1, qs::display::process_config()); });
  qs::main::set_services([] {
    auto services = qs::main::default_services();
    services.agent_run = run_agent;
    return services;
  });
  return qs::main::main();
}
