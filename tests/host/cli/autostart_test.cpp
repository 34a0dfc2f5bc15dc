/*
 * Runs the autostart commands against a temporary HOME and a stub launchctl, so no real login
 * agent is touched. enable() writes the plist and calls launchctl bootout, then bootstrap;
 * disable() calls bootout and removes the plist; status() follows the plist. The tests read back
 * the file, the returned text and the stub's recorded command lines, which add up in call order
 * over one test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "host/cli/autostart.h"
#include "program/process.h"
#include "tests/support/env_guard.h"
#include "tests/support/stub_tools.h"
#include "tests/support/temp_folder.h"

namespace qs::host::cli {
namespace {

class Autostart : public ::testing::Test {
 protected:
  Autostart() : stubs(dir, env) {
    env.set("HOME", dir.path("home"));
    // The stub accepts everything except a bootstrap while QS_BOOTSTRAP_FAILS is non-empty. The
    // spaces and the blank line around its message show whether enable() trims what it quotes.
    stubs.add("launchctl",
              "if [ \"$1\" = bootstrap ] && [ -n \"$QS_BOOTSTRAP_FAILS\" ]; then\n"
              "  printf '  Bootstrap failed: 5: Input/output error\\n\\n' >&2; exit 5\n"
              "fi\nexit 0");
  }
  std::string plist() const { return dir.path("home/Library/LaunchAgents/com.quillstone.host.plist"); }
  std::string uid() const { return std::to_string(::getuid()); }

  // The order matters: stubs is built from dir and env, so both must be declared before it, and
  // they are then destroyed after it.
  TempFolder dir;
  EnvGuard env;
  StubTools stubs;
};

TEST_F(Autostart, EnableWritesThePlistAndLoadsIt) {
  EXPECT_FALSE(status());
  auto r = enable();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "LaunchAgent installed at " + plist() + " (starts at login, restarts if it exits)");
  EXPECT_TRUE(status());
  const std::string exe = current_executable().value();
  const std::string logs = dir.path("home/Library/Logs/Quillstone");
  // The text is compared whole, so a changed key, order or indent in the plist has to be repeated
  // here.
  EXPECT_EQ(read_file(plist()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>com.quillstone.host</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>" + exe + "</string>\n"
            "    <string>run</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>KeepAlive</key><true/>\n"
            "  <key>ProcessType</key><string>Interactive</string>\n"
            "  <key>StandardOutPath</key><string>" + logs + "/host.log</string>\n"
            "  <key>StandardErrorPath</key><string>" + logs + "/host.log</string>\n"
            "</dict>\n"
            "</plist>\n");
  struct stat st {};
  // enable() also has to create the log folder that the two output paths name.
  EXPECT_EQ(::stat(logs.c_str(), &st), 0);
  const auto calls = stubs.calls();
  ASSERT_EQ(calls.size(), 2u);
  // bootout goes first because launchctl refuses to bootstrap a label that is already loaded.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"launchctl", "bootout", "gui/" + uid() + "/com.quillstone.host"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"launchctl", "bootstrap", "gui/" + uid(), plist()}));
}

TEST_F(Autostart, EnableTwiceBootsOutEachTime) {
  ASSERT_TRUE(enable());
  ASSERT_TRUE(enable());
  const auto calls = stubs.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2][1], "bootout");
  EXPECT_EQ(calls[3][1], "bootstrap");
}

TEST_F(Autostart, RefusedBootstrapKeepsThePlist) {
  env.set("QS_BOOTSTRAP_FAILS", "1");
  auto r = enable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "launchctl bootstrap failed: Bootstrap failed: 5: Input/output error");
  // The plist is written before bootstrap and stays after a refusal, so status() says true
  // although nothing was loaded.
  EXPECT_TRUE(status());
}

TEST_F(Autostart, MissingLaunchctl) {
  // With PATH naming a folder that holds no launchctl, even the stub is out of reach and starting
  // the tool fails.
  env.set("PATH", dir.path("empty"));
  auto r = enable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "run launchctl");
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"cannot start launchctl: No such file or directory"});
  // A failing bootout never fails disable.
  EXPECT_EQ(disable().value(), "LaunchAgent removed");
  EXPECT_FALSE(status());
}

TEST_F(Autostart, Disable) {
  ASSERT_TRUE(enable());
  EXPECT_EQ(disable().value(), "LaunchAgent removed");
  EXPECT_FALSE(status());
  // Again, with nothing to remove.
  EXPECT_EQ(disable().value(), "LaunchAgent removed");
  const auto calls = stubs.calls();
  // Two calls come from enable() and one from each disable(): bootout runs even when the plist is
  // already gone.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3], (std::vector<std::string>{"launchctl", "bootout", "gui/" + uid() + "/com.quillstone.host"}));
}

TEST_F(Autostart, PlistFolderThatCannotBeCreated) {
  ::mkdir(dir.path("home").c_str(), 0700);
  // A plain file where the Library folder belongs makes creating the folders fail with EEXIST.
  // This comes before any launchctl call, so a loaded agent would not be booted out.
  write_file(dir.path("home/Library"), "a file");
  auto r = enable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "File exists");
  EXPECT_TRUE(stubs.calls().empty());
}

TEST(AutostartPlist, EscapesXmlInEveryValue) {
  // The second argument is the log folder, to which the plist text adds /host.log.
  const std::string text = plist_text("/Apps/A&B <x> \"q\" 'a'/quillstone-host", "/L&gs");
  EXPECT_NE(text.find("<string>/Apps/A&amp;B &lt;x&gt; &quot;q&quot; &apos;a&apos;/quillstone-host</string>"),
            std::string::npos);
  EXPECT_NE(text.find("<key>StandardOutPath</key><string>/L&amp;gs/host.log</string>"), std::string::npos);
  // Bytes that are not UTF-8 become U+FFFD.
  EXPECT_NE(plist_text("/x/\xff", "/l").find("<string>/x/\xEF\xBF\xBD</string>"), std::string::npos);
}

}  // namespace
}  // namespace qs::host::cli
