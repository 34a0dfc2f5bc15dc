// The app's XDG autostart entry in a temporary config folder: written
// privately and removed, read back as enabled only while it starts this
// program, and its command run by a shell as a desktop session would run it.
#include "platform/linux/xdg_autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/env_guard.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"

namespace qs::platform::linux_impl {
namespace {

// The Exec key's value as a launcher reads it: the string escapes undone.
std::string exec_value(const std::string& entry) {
  const auto at = entry.find("\nExec=");
  const auto end = entry.find('\n', at + 1);
  const std::string raw = entry.substr(at + 6, end - at - 6);
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    value.push_back(raw[i]);
  }
  return value;
}

TEST(XdgAutostart, RegisteredPrivatelyEnabledAndRemoved) {
  TempFolder dir;
  const std::string entry = dir.path("config/autostart/quillstone.desktop");
  XdgAutostart item(entry, "/opt/Quillstone.app/Contents/MacOS/Quillstone");
  EXPECT_EQ(item.status(), LoginItemStatus::NotRegistered);
  ASSERT_TRUE(item.register_app());
  EXPECT_EQ(item.status(), LoginItemStatus::Enabled);
  EXPECT_EQ(mode_of(entry), 0600u);
  EXPECT_EQ(mode_of(dir.path("config/autostart")), 0700u);
  const std::string text = read_file(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Quillstone\n")) << text;
  EXPECT_NE(text.find("\nExec=env QUILLSTONE_AT_LOGIN=1 \"/opt/Quillstone.app/Contents/MacOS/Quillstone\"\n"),
            std::string::npos)
      << text;
  ASSERT_TRUE(item.unregister_app());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(item.status(), LoginItemStatus::NotRegistered);
  EXPECT_TRUE(item.unregister_app());  // nothing to remove is no failure
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path("config/autostart")),
            std::filesystem::directory_iterator());  // no temporary file left
}

TEST(XdgAutostart, OnlyAnEntryStartingThisProgramAndSwitchedOnIsEnabled) {
  TempFolder dir;
  const std::string entry = dir.path("quillstone.desktop");
  XdgAutostart item(entry, "/opt/Q/Quillstone");
  const std::string ours = *autostart_entry_text("/opt/Q/Quillstone");
  for (const auto& [text, status] : std::vector<std::pair<std::string, LoginItemStatus>>{
           {ours, LoginItemStatus::Enabled},
           {*autostart_entry_text("/elsewhere/Quillstone"), LoginItemStatus::NotRegistered},
           {ours + "Hidden=true\n", LoginItemStatus::NotRegistered},
           {ours + "X-GNOME-Autostart-enabled=false\n", LoginItemStatus::NotRegistered},
           {ours + "[Desktop Action x]\nHidden=true\n", LoginItemStatus::Enabled},
           {"not an entry", LoginItemStatus::NotRegistered},
       }) {
    write_file(entry, text);
    EXPECT_EQ(item.status(), status) << text;
  }
  // Registering replaces an entry that was switched off.
  ASSERT_TRUE(item.register_app());
  EXPECT_EQ(item.status(), LoginItemStatus::Enabled);
}

TEST(XdgAutostart, ItsCommandStartsTheProgramWithTheMarker) {
  TempFolder dir;
  // A path with every character the entry's quoting must carry.
  const std::string folder = dir.path("a b\"c`d$e\\f%g'h");
  std::filesystem::create_directories(folder);
  const std::string program = folder + "/Quillstone";
  write_file(program, "#!/bin/sh\nprintf '%s|%s' \"$QUILLSTONE_AT_LOGIN\" \"$0\"\n");
  ::chmod(program.c_str(), 0700);
  auto text = autostart_entry_text(program);
  ASSERT_TRUE(text) << text.error().to_string();
  std::string command = exec_value(*text);
  // "%%" is a literal "%" for the launcher.
  for (std::size_t at; (at = command.find("%%")) != std::string::npos;) command.erase(at, 1);
  const auto r = run_program("/bin/sh", {"-c", command}, {{"QUILLSTONE_AT_LOGIN", std::nullopt}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1|" + program);
}

TEST(XdgAutostart, AProgramPathThatCannotBeWrittenIsRefused) {
  TempFolder dir;
  for (const std::string program : {"relative/Quillstone", "/opt/Q\n[Desktop Entry]\nExec=evil", "/opt/Q\tx", ""}) {
    XdgAutostart item(dir.path("quillstone.desktop"), program);
    auto registered = item.register_app();
    ASSERT_FALSE(registered) << program;
    EXPECT_FALSE(registered.error().to_string().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path("quillstone.desktop")));
  }
}

TEST(XdgAutostart, TheEntryLivesInTheUsersConfigFolder) {
  EnvGuard env;
  env.set("XDG_CONFIG_HOME", "/c");
  env.set("HOME", "/h");
  EXPECT_EQ(XdgAutostart::default_entry(), "/c/autostart/quillstone.desktop");
  env.set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(XdgAutostart::default_entry(), "/h/.config/autostart/quillstone.desktop");
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  EXPECT_FALSE(XdgAutostart::default_entry());
}

}  // namespace
}  // namespace qs::platform::linux_impl
