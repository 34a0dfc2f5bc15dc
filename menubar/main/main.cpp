// Quillstone, the menu-bar app: the entry chooses the run mode; without a
// mode flag it is the live app: one copy per user (a second one hands its
// links, or "show", to the first and ends), a status item and a main window
// on GTK, the app object on the GLib main loop, and SIGTERM taken as the end
// of the desktop session. Links, its own or a second copy's, take one route;
// a test may name a control socket that reads and answers what it shows.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "menubar/services/account_flow.h"
#include "menubar/services/defaults_file.h"
#include "menubar/services/entry.h"
#include "menubar/services/launcher.h"
#include "menubar/services/link_router.h"
#include "menubar/services/permissions.h"
#include "menubar/services/self_check.h"
#include "menubar/services/update_flows.h"
#include "menubar/ui/contract_check.h"
#include "menubar/ui/desktop.h"
#include "menubar/ui/diagnostics.h"
#include "menubar/ui/gtk_host.h"
#include "menubar/ui/main_view.h"
#include "menubar/ui/render_ui.h"
#include "menubar/ui/sheet.h"
#include "platform/fake/virtual_hid.h"
#include "platform/linux/app_bundle.h"
#include "platform/linux/computer_name.h"
#include "platform/linux/glib_main_strand.h"
#include "platform/linux/gtk_app_shell.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/test_control.h"
#include "platform/linux/xdg_autostart.h"
#include "program/release_keys.h"

namespace {

// The controller self-check on the in-memory virtual devices, which are
// also the controller list it watches.
int check_controllers() {
  auto hid = std::make_shared<qs::platform::fake::RecordingHid>();
  qs::menubar::PadBridge bridge(hid);
  qs::platform::linux_impl::ExecutableBundle bundle;
  qs::menubar::SelfCheckPlatform p{&bridge, hid.get(), &bundle, &qs::real_clock()};
  return qs::menubar::check_controllers(p, std::cout);
}

// The links among the arguments: the app's own schemes, in any case.
std::vector<std::string> links_in(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string head = args[i].substr(0, args[i].find(':') + 1);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head == "quillstone:" || head == "quillstone-host:") out.push_back(args[i]);
  }
  return out;
}

// Starts `argv` with the null device as its standard streams and reaps it
// on a thread of its own; the app never waits for it.
qs::Result<void> start_detached(std::vector<std::string> argv) {
  auto null_device = qs::open_dev_null();
  if (!null_device) return qs::fail(null_device.error());
  qs::SpawnOptions options;
  options.argv = std::move(argv);
  options.search_path = options.argv[0].find('/') == std::string::npos;
  options.fds = {{0, null_device->get()}, {1, null_device->get()}, {2, null_device->get()}};
  auto child = qs::spawn(options);
  if (!child) return qs::fail(child.error());
  std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
  return {};
}

// The setting that opens the test-control socket at the path it holds.
constexpr const char* kTestControlVariable = "QUILLSTONE_TEST_CONTROL";

// The test-control requests: "list" (a line per thing shown: "window
// <title>", "sheet <title>", "alert <message>" and a tab before each of its
// buttons), "press <button>" (the front-most alert having it), "click
// <label>" (a control of the main window pressed), "menu <item>" (a
// status-menu item chosen) and "sheet save" or "sheet cancel".
std::string answer_control(const qs::platform::linux_impl::ControlRequest& request,
                           qs::platform::linux_impl::GtkAppShell& shell, qs::menubar::Window& painted,
                           qs::menubar::GtkViewHost& host, const std::shared_ptr<qs::menubar::AdvancedSheet>& sheet) {
  const bool sheet_open = sheet && sheet->open();
  if (request.verb == "list" && request.argument.empty()) {
    auto one_line = [](std::string text) {
      std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
      return text;
    };
    std::string out;
    if (shell.window_visible()) out += "window Quillstone\n";
    if (sheet_open) out += "sheet " + std::string(qs::menubar::AdvancedSheet::kTitle) + "\n";
    for (const auto& alert : shell.open_alerts()) {
      out += "alert " + one_line(alert.message);
      for (const auto& button : alert.buttons) out += "\t" + one_line(button);
      out += "\n";
    }
    return out;
  }
  if (request.verb == "press") {
    if (shell.press_alert_button(request.argument)) return "ok\n";
    return "error: no open alert has the button \"" + request.argument + "\"\n";
  }
  if (request.verb == "click") {
    if (!shell.window_visible()) return "error: the window is hidden\n";
    for (auto& [view, node] : painted.accessibility_elements())
      if (node.role != "staticText" && node.role != "textField" && node.label == request.argument && node.enabled &&
          view->accessibility_press()) {
        host.sync();
        return "ok\n";
      }
    return "error: the window has no enabled control \"" + request.argument + "\"\n";
  }
  if (request.verb == "menu") {
    if (shell.choose_menu_item(request.argument)) return "ok\n";
    return "error: the status menu has no enabled item \"" + request.argument + "\"\n";
  }
  if (request.verb == "sheet" && (request.argument == "save" || request.argument == "cancel")) {
    if (!sheet_open) return "error: no sheet is open\n";
    sheet->finish(request.argument == "save");
    return "ok\n";
  }
  return "error: unknown request \"" + request.verb + "\"\n";
}

int run_app(const std::vector<std::string>& args) {
  using namespace qs;
  const std::vector<std::string> links = links_in(args);
  // Set by the sign-in entry that starts the app with the desktop session.
  const std::string at_login_variable(platform::linux_impl::kAtLoginVariable);
  const char* marker = std::getenv(at_login_variable.c_str());
  const bool at_login = marker && std::string(marker) == "1";
  ::unsetenv(at_login_variable.c_str());  // not handed on to the host agent or viewers
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "Quillstone: cannot open the display\n";
    return 1;
  }
  auto folder = platform::linux_impl::app_runtime_folder();
  if (!folder) {
    std::cerr << "Quillstone: " << folder.error().to_string() << "\n";
    return 1;
  }
  auto place = platform::linux_impl::SingleInstance::claim(*folder);
  if (!place) {
    std::cerr << "Quillstone: " << place.error().to_string() << "\n";
    return 1;
  }
  if (!*place) {
    // Another copy runs: it shows itself or takes the links.
    auto forwarded = platform::linux_impl::SingleInstance::forward(*folder, links);
    if (!forwarded) {
      std::cerr << "Quillstone: " << forwarded.error().to_string() << "\n";
      return 1;
    }
    return 0;
  }

  platform::linux_impl::GlibMainStrand strand;
  platform::linux_impl::ExecutableBundle bundle;
  platform::linux_impl::MachineInfoName computer_name;
  menubar::DefaultsFile defaults(menubar::DefaultsFile::default_path());
  auto view = menubar::MainView::create({0, 0, menubar::MainView::kWidth, 0});
  menubar::Window painted(view->frame());
  painted.set_content(view);
  painted.visible = true;
  menubar::GtkViewHost host(painted);
  platform::linux_impl::GtkAppShell shell(host.widget(), [&host] { host.fit(); }, [&strand] { strand.quit(); });

  std::function<bool(const std::string&)> open_url = [](const std::string& url) {
    return static_cast<bool>(start_detached({"xdg-open", url}));
  };
  // Both permissions need no grant here; the login item is the autostart
  // entry starting this very program.
  platform::linux_impl::GrantedAccess access;
  std::error_code no_path;
  const std::string program = std::filesystem::read_symlink("/proc/self/exe", no_path).string();
  platform::linux_impl::XdgAutostart login_item(
      platform::linux_impl::XdgAutostart::default_entry().value_or(std::string()), program);
  auto permissions = std::make_shared<menubar::PermissionFlow>(access, login_item, open_url);
  menubar::AccountPlatform account_platform;
  account_platform.strand = &strand;
  account_platform.shell = &shell;
  account_platform.open_url = open_url;
  account_platform.code_text = [view] { return view->code_field().field().text(); };
  account_platform.clear_code = [view] { view->code_field().field().set_text(""); };
  account_platform.focus_code = [view] { view->focus_code(); };
  auto account = std::make_shared<menubar::AccountFlow>(std::move(account_platform));

  menubar::LauncherPlatform p;
  p.strand = &strand;
  p.bundle = &bundle;
  p.computer_name = &computer_name;
  p.shell = &shell;
  p.defaults = &defaults;
  p.open_url = open_url;
  permissions->fill(p);
  account->fill(p.flows);
  const std::string viewer_program = bundle.root() + "/" + std::string(menubar::kViewerProgram);
  p.open_viewer = [viewer_program]() -> Result<void> { return start_detached({viewer_program}); };
  p.open_link_in_viewer = [viewer_program](const std::string& link) {
    return menubar::start_link_viewer(viewer_program, link);
  };
  p.activate_app = [&shell] { shell.activate_app(); };
  // The sheet over the main window and the diagnostics window, each in a
  // GTK window of its own.
  std::unique_ptr<menubar::GtkPaintedWindow> sheet_window, diagnostics_window;
  p.present_sheet = [&](menubar::AdvancedSheet& sheet) {
    sheet_window = std::make_unique<menubar::GtkPaintedWindow>(
        sheet.window(), std::string(menubar::AdvancedSheet::kTitle), GTK_WINDOW(shell.window()),
        [&sheet] { return sheet.open(); }, [&sheet] { sheet.finish(false); });
    sheet_window->present();
  };
  p.present_diagnostics = [&](menubar::DiagnosticsWindow& diagnostics) {
    if (!diagnostics_window)
      diagnostics_window = std::make_unique<menubar::GtkPaintedWindow>(
          diagnostics.window(), std::string(menubar::DiagnosticsWindow::kTitle), nullptr,
          [&diagnostics] { return diagnostics.is_open(); }, [&diagnostics] { diagnostics.close(); });
    diagnostics_window->present();
  };
  p.reveal_file = [](const std::string& file) { menubar::desktop::reveal_file(file, menubar::desktop::open_folder); };
  p.open_folder = menubar::desktop::open_folder;
  // Updates: checked, downloaded and verified by the host agent, installed
  // by the app only when the new bundle carries a release key's signature.
  menubar::UpdatePlatform u;
  u.strand = &strand;
  u.bundle = &bundle;
  u.shell = &shell;
  u.defaults = &defaults;
  for (auto key : program::release_keys()) u.keys.emplace_back(key);
  std::weak_ptr<menubar::Launcher> app_for_updates;
  u.sheet_attached = [&app_for_updates] {
    auto app = app_for_updates.lock();
    return app && app->sheet_attached();
  };
  auto updates = menubar::UpdateFlows::create(std::move(u));
  updates->fill(p.flows);
  auto launcher = menubar::Launcher::create(std::move(p), args);
  updates->attach(launcher);
  app_for_updates = launcher;
  launcher->main_view = view;
  launcher->launched_at_login = at_login;
  permissions->attach(launcher);
  account->attach(launcher);
  std::weak_ptr<menubar::Launcher> weak = launcher;
  (*place)->listen([weak](platform::linux_impl::InstanceMessage message) {
    auto self = weak.lock();
    if (!self) return;
    // A second copy's link takes the same way as one of this copy's own.
    if (message.show)
      self->show_window_request();
    else
      self->open_urls({message.link});
  });
  // Tests that drive this program read and answer what it shows through a
  // socket they name; without the setting there is none.
  auto control = platform::linux_impl::TestControl::from_environment(
      kTestControlVariable, [&](const platform::linux_impl::ControlRequest& request) {
        return answer_control(request, shell, painted, host, launcher->sheet);
      });
  if (!control) {
    std::cerr << "Quillstone: test control: " << control.error().to_string() << "\n";
    return 1;
  }
  // The desktop session ends its programs with SIGTERM: that is a log-out.
  const guint term = g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<menubar::Launcher>*>(data)->lock())
          self->quit(menubar::QuitReason::SessionEnd);
        return G_SOURCE_CONTINUE;
      },
      &weak);
  // The links this copy was started with: host links wait for the end of
  // launching, viewer links go at once.
  launcher->open_urls(links);
  launcher->finish_launching();
  strand.run();
  // Host commands and reads still running on their threads end into nothing.
  launcher->end_posting();
  control->reset();
  g_source_remove(term);
  sheet_window.reset();
  diagnostics_window.reset();
  launcher.reset();
  updates.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  qs::menubar::RunModes modes;
  modes.render_ui = [](const std::string& directory) {
    return qs::menubar::render_ui::run(directory, qs::menubar::render_ui::standard_options());
  };
  modes.check_controllers = check_controllers;
  modes.check_host_contract = []() -> qs::Result<void> {
    auto checked = qs::menubar::check_host_answers(&qs::menubar::Launcher::is_update_link);
    if (!checked) return qs::fail(checked.error().error);
    return {};
  };
  modes.run_app = run_app;
  return qs::menubar::run_entry(args, modes, std::cout, std::cerr);
}
