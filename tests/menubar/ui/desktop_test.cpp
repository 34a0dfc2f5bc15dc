// The desktop's file manager on a message bus of the test's own: a file
// manager on the bus is asked to show the log selected; without one the
// folder is handed to the fallback; a folder opens with the default
// handler for folders, here a script the test installs as that handler.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "menubar/ui/desktop.h"
#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace qs::menubar {
namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";

// A main context of the test's own, the thread's default while it lives
// (answers come to it; a display another test left behind is not touched).
class OwnContext {
 public:
  OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~OwnContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  // Runs the context until `done` holds.
  template <class F>
  bool pump_until(F done) {
    return test::eventually([&] {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      return done();
    });
  }

 private:
  GMainContext* context_;
};

// A file manager on its own connection to the bus: notes the URIs that
// ShowItems gets.
class FakeFileManager {
 public:
  explicit FakeFileManager(const char* address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
          GVariantIter* uris = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(parameters, "(as&s)", &uris, &startup);
          const gchar* uri = nullptr;
          while (g_variant_iter_loop(uris, "&s", &uri)) static_cast<FakeFileManager*>(self)->shown.emplace_back(uri);
          g_variant_iter_free(uris);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1",
                                                      node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", kFileManager, 0u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) {
      guint32 reply = 0;
      g_variant_get(owned, "(u)", &reply);
      owns_ = reply == 1;  // the primary owner
      g_variant_unref(owned);
    }
  }
  ~FakeFileManager() {
    if (!connection_) return;
    g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  bool owns() const { return owns_; }
  std::vector<std::string> shown;

 private:
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  bool owns_ = false;
};

// A message bus of the test's own, stopped when the value goes.
class PrivateBus {
 public:
  PrivateBus() {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    // The daemon ends with the test process however that ends.
    g_subprocess_launcher_set_child_setup(
        launcher, [](gpointer) { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, nullptr);
    daemon_ = g_subprocess_launcher_spawn(launcher, nullptr, "dbus-daemon", "--session", "--nofork",
                                          "--print-address=1", nullptr);
    g_object_unref(launcher);
    if (!daemon_) return;
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
    gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
    if (line) address_ = line;
    g_free(line);
    g_object_unref(out);
  }
  ~PrivateBus() {
    if (!daemon_) return;
    g_subprocess_force_exit(daemon_);
    g_subprocess_wait(daemon_, nullptr, nullptr);
    g_object_unref(daemon_);
  }
  const std::string& address() const { return address_; }

 private:
  GSubprocess* daemon_ = nullptr;
  std::string address_;
};

TEST(Desktop, RevealAsksTheFileManagerOrFallsBackToTheFolder) {
  OwnContext context;
  TempFolder dir;
  const std::string log = dir.path("host.log");
  std::ofstream(log) << "x\n";
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  {
    std::optional<std::string> fell_back;
    {
      FakeFileManager manager(bus.address().c_str());
      ASSERT_TRUE(manager.owns());
      desktop::reveal_file(log, [&](const std::string& folder) { fell_back = folder; }, bus.address());
      ASSERT_TRUE(context.pump_until([&] { return !manager.shown.empty(); }));
      gchar* uri = g_filename_to_uri(log.c_str(), nullptr, nullptr);
      EXPECT_EQ(manager.shown, std::vector<std::string>{uri});
      g_free(uri);
      EXPECT_FALSE(fell_back);
    }
    // No file manager on the bus: the folder goes to the fallback.
    desktop::reveal_file(log, [&](const std::string& folder) { fell_back = folder; }, bus.address());
    ASSERT_TRUE(context.pump_until([&] { return fell_back.has_value(); }));
    EXPECT_EQ(*fell_back, std::filesystem::path(log).parent_path().string());
  }
  // No bus at all: the fallback at once.
  std::optional<std::string> fell_back;
  desktop::reveal_file(log, [&](const std::string& folder) { fell_back = folder; }, "unix:path=" + dir.path("no-bus"));
  EXPECT_EQ(fell_back, std::filesystem::path(log).parent_path().string());
}

TEST(Desktop, AFolderOpensWithTheDefaultHandlerForFolders) {
  OwnContext context;
  TempFolder dir;
  const std::string opened = dir.path("opened");
  const std::string script = dir.path("opener.sh");
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened << ".part' && mv '" << opened << ".part' '"
                        << opened << "'\n";
  ::chmod(script.c_str(), 0700);
  std::filesystem::create_directories(dir.path("data/applications"));
  std::filesystem::create_directories(dir.path("config"));
  std::ofstream(dir.path("data/applications/qs-opener.desktop"))
      << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << script << " %u\nMimeType=inode/directory;\n";
  std::ofstream(dir.path("config/mimeapps.list")) << "[Default Applications]\ninode/directory=qs-opener.desktop\n";
  EnvGuard env;
  env.set("XDG_DATA_HOME", dir.path("data"));
  env.set("XDG_DATA_DIRS", dir.path("none"));
  env.set("XDG_CONFIG_HOME", dir.path("config"));
  env.set("XDG_CONFIG_DIRS", dir.path("none"));
  env.set("DBUS_SESSION_BUS_ADDRESS", "disabled:");

  // GIO reads the handlers once a process; ctest runs each test alone.
  GAppInfo* handler = g_app_info_get_default_for_type("inode/directory", FALSE);
  const std::string id = handler && g_app_info_get_id(handler) ? g_app_info_get_id(handler) : "";
  if (handler) g_object_unref(handler);
  if (id != "qs-opener.desktop") GTEST_SKIP() << "this process read the folder handlers before the test set its own";

  const std::string folder = dir.path("logs");
  std::filesystem::create_directories(folder);
  desktop::open_folder(folder);
  ASSERT_TRUE(context.pump_until([&] { return std::filesystem::exists(opened); }));
  std::ifstream in(opened);
  const std::string argument((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // GIO hands a local folder on as its path or its file URI.
  GFile* named = g_file_new_for_commandline_arg(argument.c_str());
  gchar* path = g_file_get_path(named);
  EXPECT_EQ(std::string(path ? path : ""), folder) << argument;
  g_free(path);
  g_object_unref(named);
}

}  // namespace
}  // namespace qs::menubar
