// The quillstone-host program: the wiring that chooses the platform layers
// and the agent's neighbours, then the entry point.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <future>

#include "base/files.h"
#include "host/account/account_file.h"
#include "host/account/link_begin.h"
#include "host/account/link_finish.h"
#include "host/account/main_display.h"
#include "host/account/pair.h"
#include "host/agent/agent.h"
#include "host/agent/input_link.h"
#include "host/agent/session_factory.h"
#include "host/audio/mute.h"
#include "host/capture/cursor.h"
#include "host/capture/virtual_display.h"
#include "host/cli/entry.h"
#include "host/display/helper_serve.h"
#include "host/display/process_config.h"
#include "host/encode/limits.h"
#include "host/exchange/channel_task.h"
#include "host/exchange/general_pasteboard.h"
#include "host/local/config.h"
#include "host/session/channel_tasks.h"
#include "host/session/display_jobs.h"
#include "host/stream/media.h"
#include "host/update/check.h"
#include "host/update/download.h"
#include "platform/linux/display_server.h"
#include "platform/linux/xtest_injector.h"
#include "program/process.h"

namespace {

// The input thread injects through XTest where an X display is reachable;
// elsewhere it reports injection as unavailable and drops input. Its
// clipboard is the X11 clipboard of the same display; its pointer activity
// and the pointer's visibility go through the process's cursor state.
qs::host::input::InputServices input_services() {
  qs::host::input::InputServices s;
  s.make_injector = []() -> qs::Result<std::shared_ptr<qs::platform::InputInjector>> {
    auto injector = QS_TRY(qs::platform::linux_x11::XTestInjector::open());
    return std::shared_ptr<qs::platform::InputInjector>(std::move(injector));
  };
  s.displays = qs::platform::linux_impl::make_display_server();
  s.make_pasteboard = qs::host::exchange::general_pasteboard;
  // Pointer positions on the session's virtual display map onto its size.
  s.env.virtual_display_size = qs::host::capture::virtual_points;
  // The cursor module hears the injected activity and answers whether the
  // pointer is visible.
  qs::host::capture::link_input_thread(s, qs::host::capture::process_state());
  return s;
}

// `run` and `pair --run`: the agent runs on the program's runtime, on a
// strand of its own, while the dispatcher's blocking worker waits for it.
qs::Result<void> run_agent(qs::host::local::Config& config) {
  qs::Runtime* runtime = qs::host::cli::current_runtime();
  if (!runtime) return qs::fail("the agent needs the program's runtime");
  auto options = qs::host::agent::AgentOptions::from_environment();
  options.neighbours.start_input = qs::host::agent::input_thread_starter(input_services);
  // Each viewer gets a full session: its peer connection on the program's
  // runtime, the process's port gate and router state, the shared encoder
  // limits. Its channel and media tasks come in through the hooks.
  qs::host::agent::SessionWiring sessions{qs::host::session::BuilderConfig::program(runtime->context()), {}};
  sessions.builder.limits = qs::host::encode::shared_limits();
  // Each session's display changes go through its display jobs on the
  // process's window server (opened here, before any session needs it).
  (void)qs::host::display::process_config();
  sessions.builder.make_display =
      qs::host::session::display_jobs_maker(qs::host::display::process_services, qs::host::local::synthetic_capture_on());
  // The `input`, `motion-v1` and `control` channels are served; `host-mute`
  // goes to the process's speaker mute.
  auto hooks = qs::host::session::default_hooks();
  auto hooks_reset_cursor = hooks.reset_cursor_visibility;
  hooks.host_mute = qs::host::session::mute_hook(qs::host::audio::process_setup(runtime->executor()));
  sessions.hooks.channels = qs::host::session::channel_tasks(std::move(hooks), qs::real_clock());
  // `exchange`: clipboard and files, through the session's input handle.
  sessions.hooks.channels.exchange = [](std::shared_ptr<qs::datachannel::DataChannel> channel,
                                        std::shared_ptr<qs::host::session::SessionShared> shared) -> qs::Task<void> {
    if (!shared->input) {
      auto drained = qs::host::session::drain_channel(std::move(channel), std::move(shared));
      co_await std::move(drained);
      co_return;
    }
    qs::host::input::InputHandle input = *shared->input;
    qs::host::exchange::SessionValues values;
    values.pace = shared->exchange_pace;
    auto served = qs::host::exchange::channel_task(std::move(channel), std::move(input), std::move(values));
    co_await std::move(served);
  };
  // Video and sound: the media task on the first `connected`, with the
  // process's capture, encoders, sound and power layers; changed encoder
  // limits are saved privately.
  auto media = qs::host::stream::default_media_services();
  media.reset_cursor_visibility = hooks_reset_cursor;
  media.limits_writer = [](const std::string& path, std::string_view bytes) {
    return qs::write_private_file(path, bytes);
  };
  sessions.hooks.media = qs::host::stream::media_task(std::move(media));
  options.neighbours.sessions = qs::host::agent::viewer_session_factory(std::move(sessions));
  std::promise<qs::Result<void>> done;
  auto finished = done.get_future();
  auto body = [&done](qs::host::local::Config c, qs::host::agent::AgentOptions o) -> qs::Task<void> {
    auto agent = qs::host::agent::run(std::move(c), std::move(o));
    auto result = co_await std::move(agent);
    done.set_value(std::move(result));
  };
  boost::asio::co_spawn(boost::asio::make_strand(runtime->executor()), body(config, std::move(options)),
                        [&done](std::exception_ptr e) {
                          if (e) done.set_exception(e);
                        });
  return finished.get();
}

qs::host::cli::Refusal refusal(const qs::host::account::CallFailure& f) { return {f.reason, f.text}; }

// Pairing, linking and updates, with the operations of the account and
// update modules.
void add_account_services(qs::host::cli::Services& s) {
  using qs::host::cli::Refusal;
  s.pair = [](qs::host::local::Config& config, const std::string& code) -> qs::Result<qs::host::cli::Paired, Refusal> {
    auto reply = qs::host::account::setup::pair(config, code);
    if (!reply) return qs::unexpected(refusal(reply.error()));
    return qs::host::cli::Paired{reply->pairing(), reply->account_email};
  };
  s.link_begin = [](const std::string& api, const std::optional<std::string>& name) {
    return qs::host::account::begin(api, name);
  };
  s.link_finish = [](qs::host::local::Config& config, const std::string& line) {
    return qs::host::account::finish(config, line, qs::host::account::process_finish_env());
  };
  s.link_confirm = [](qs::host::local::Config& config, const std::string& line) {
    return qs::host::account::confirm(config, line, [] { return qs::host::local::config::folder(); });
  };
  s.link_cancel = [] { return qs::host::account::cancel(); };
  s.account_email_in = [](const std::string& folder, const std::string& device_id) {
    return qs::host::account::account_email_in(folder, device_id);
  };
  s.link_progress = [](const std::string& folder, std::uint64_t now) { return qs::host::account::progress(folder, now); };
  s.update_check = [](const std::string& api, bool) -> qs::Result<qs::protocol::JsonValue, Refusal> {
    auto answer = qs::host::update::check(api);
    if (!answer) return qs::unexpected(refusal(answer.error()));
    return std::move(*answer);
  };
  s.update_snooze = []() -> qs::Result<qs::protocol::JsonValue, Refusal> {
    auto answer = qs::host::update::snooze();
    if (!answer) return qs::unexpected(refusal(answer.error()));
    return std::move(*answer);
  };
  s.update_download = [](const std::string& api, bool json, bool) -> qs::Result<qs::protocol::JsonValue, Refusal> {
    auto answer = qs::host::update::download(api, json);
    if (!answer) return qs::unexpected(refusal(answer.error()));
    return std::move(*answer);
  };
  s.update_status = [](const std::string& folder, bool, std::uint64_t now) {
    return qs::host::update::status(folder, now);
  };
}

}  // namespace

int main() {
  // The pair and link calls report the main display's size: from the
  // synthetic display list while synthetic capture is on, else from the
  // display layer of this platform.
  qs::host::account::set_main_display_source([] {
    if (qs::host::local::synthetic_capture_on()) return qs::host::account::kFallbackDisplaySize;
    auto displays = qs::platform::linux_impl::make_display_server();
    return qs::host::account::main_display_size(false, *displays);
  });
  // `display-helper`: the child that owns a session's virtual display,
  // serving its standard input and output.
  qs::host::cli::set_display_helper([] { return qs::host::display::serve(0, 1, qs::host::display::process_config()); });
  qs::host::cli::set_services([] {
    auto services = qs::host::cli::default_services();
    services.agent_run = run_agent;
    add_account_services(services);
    return services;
  });
  return qs::host::cli::main();
}
