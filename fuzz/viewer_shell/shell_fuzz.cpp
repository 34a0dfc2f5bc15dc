// Drives one shell with arbitrary page messages and host control messages
// against a window that does nothing: no crash, and whatever comes, the
// view transform stays usable (finite, positive sizes, zoom and pan within
// their bounds). The first byte picks the road: even bytes are a page
// message from the page's own origin, odd bytes a host control message.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "viewer/shell/shell.h"

namespace shell = qs::viewer::shell;
namespace bridge = qs::viewer::bridge;

namespace {

// Swallows whatever the shell asks of its window, so the outcome of an input shows only in the
// shell's own state. The file chooser returns at once with an empty list.
class NullWindow final : public shell::Window {
 public:
  void post(std::string_view) override {}
  void present(const shell::Presence&) override {}
  void handle(const std::optional<shell::HandlePlacement>&) override {}
  void animate_handle() override {}
  void focus_stream() override {}
  void focus_ui() override {}
  void toggle_fullscreen() override {}
  void open_system_key_settings() override {}
  void quit() override {}
  void reconnect() override {}
  void open_url(std::string_view) override {}
  void app_update() override {}
  void home_visibility(bool) override {}
  std::vector<std::string> choose_files() override { return {}; }
  void release_keys() override {}
  void resync_input() override {}
  void press_keys(const std::vector<std::string>&) override {}
  void release_mouse() override {}
  void input_settings(const qs::viewer::Viewer&) override {}
  void native_ui(bool) override {}
  void native_overlay(const qs::viewer::Viewer&) override {}
  void native_menu() override {}
  void page_pointer(bridge::PointerKind, std::int16_t, double, double) override {}
  void page_wheel(double, double) override {}
  void view_changed() override {}
};

// Says yes wherever the shell asks whether something is possible or was done, so no refusal by the
// session cuts a message's path short. What is sent through it is dropped.
class NullSession final : public shell::SessionHandle {
 public:
  void set_preferences(const qs::viewer::Preferences&) override {}
  bool select_monitor(qs::viewer::displays::Choice) override { return true; }
  void set_video_codec(bool) override {}
  bool can_switch_codec() const override { return true; }
  void set_host_mute(bool) override {}
  bool host_can_mute() const override { return true; }
  bool send_control(qs::protocol::ControlMessage) override { return true; }
};

// Its change count stays at 0, and reading succeeds with no content, which is different from a
// failed read. Writing reports success and keeps nothing.
class NullClipboard final : public qs::viewer::clipboard::Local {
 public:
  std::optional<std::int64_t> change_count() override { return 0; }
  qs::Result<std::optional<qs::viewer::Content>> read() override { return std::optional<qs::viewer::Content>(); }
  qs::Result<void> write(const qs::viewer::Content&) override { return {}; }
};

// Hands out the same session for as long as it lives, so the shell finds a controller on each
// request, while platform and disconnect report no value.
class NullConnection final : public shell::ConnectionPort {
 public:
  std::shared_ptr<shell::SessionHandle> controller() override { return session; }
  void store_preferences(const qs::viewer::Preferences&) override {}
  void set_host_mute(bool) override {}
  void set_prefer_h264(bool) override {}
  void apply_stream_config(std::optional<bool>) override {}
  std::optional<std::string> host_platform() const override { return std::nullopt; }
  bool relay() const override { return false; }
  void input(qs::protocol::InputMessage) override {}
  std::optional<std::vector<qs::viewer::TransferProgress>> disconnect() override { return std::nullopt; }
  void close() override {}
  std::shared_ptr<shell::SessionHandle> session = std::make_shared<NullSession>();
};

// The shell gets plain pointers to the clock and the connection. Members are destroyed in reverse
// order, so both must stay declared before the shell.
struct World {
  qs::VirtualClock clock;
  NullWindow window;
  NullConnection connection;
  std::unique_ptr<shell::Shell> shell;
  std::string origin;

  World() {
    shell::ShellConfig c;
    c.device = "fuzz";
    c.device_name = "Fuzz";
    c.ui_source = bridge::ui_source_from_env();
    // Has to be read before the configuration is moved into the shell. Without a page source the
    // origin stays empty.
    if (c.ui_source) origin = c.ui_source->origin + "/";
    c.connection = &connection;
    c.clock = &clock;
    c.save = [](std::string_view, const qs::viewer::Viewer&, std::optional<std::uint64_t>) {};
    // Runs the job on the spot, so offloaded work is finished when the call returns and no second
    // thread makes a run depend on timing.
    c.offload = [](std::function<void()> job) { job(); };
    // No program is started, no file revealed, no system clipboard touched.
    c.ports.open_computers = []() -> qs::Result<void> { return {}; };
    c.ports.reveal = [](const std::string&) -> qs::Result<void> { return {}; };
    c.ports.clipboard = std::make_shared<NullClipboard>();
    shell = std::make_unique<shell::Shell>(std::move(c));
    // The page reports ready and the host sends its stream configuration once, before any input
    // arrives, so fuzzed messages meet a shell that has already taken both.
    shell->page_message(origin, R"({"type":"ready","v":1})", window);
    qs::protocol::control::StreamConfig config;
    config.max_bitrate_kbps = 20000;
    config.display_resize = true;
    config.all_displays = true;
    shell->control(config);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and kept for the life of the process: each input meets the state the
  // earlier ones left, and the virtual clock keeps running on.
  static World world;
  if (size == 0) return 0;
  // The length was checked above because size - 1 would wrap around for an empty input. With the
  // bytes 2, then text, the text goes to the page road; with 3 it goes to the host road.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    world.shell->page_message(world.origin, text, world.window);
  } else if (auto message = qs::protocol::ControlMessage::from_json_bytes(text)) {
    world.shell->control(*message);
  }
  // These steps follow on both roads, also when a control message could not be read. The passing
  // second gives timed work a chance to fall due before the flush, and the view is checked only
  // after that.
  world.shell->picture(1280, 720, 1920, 1080, 2);
  world.clock.advance(std::chrono::seconds(1));
  world.shell->flush(world.window);
  if (!world.shell->view().valid()) std::abort();
  return 0;
}
