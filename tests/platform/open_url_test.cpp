// Addresses open with the desktop's opener as an argument list (a recording
// xdg-open on PATH); texts that are not absolute URLs never reach it.
#include <gtest/gtest.h>

#include "platform/linux/gtk_window_shell.h"
#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/stub_tools.h"
#include "tests/support/temp_folder.h"

namespace qs::platform::linux_impl {
namespace {

TEST(OpenUrl, OpensAbsoluteUrlsAsOneArgument) {
  TempFolder dir;
  EnvGuard env;
  StubTools stubs(dir, env);
  stubs.add("xdg-open", "exit 0");
  WindowCore core;
  GtkWindowShell shell(core);
  const std::string url = "https://example.com/a?b=c;$(reboot)&d='e'";
  EXPECT_TRUE(shell.qs_open_url(url.c_str()));
  ASSERT_TRUE(test::eventually([&] { return stubs.calls().size() == 1; }));
  EXPECT_EQ(stubs.calls()[0], (std::vector<std::string>{"xdg-open", url}));

  for (const char* bad : std::initializer_list<const char*>{"not a url", "-e", "", "https://exa mple.com", "\xff\xfe:x", nullptr})
    EXPECT_FALSE(shell.qs_open_url(bad)) << (bad ? bad : "(null)");
  EXPECT_EQ(stubs.calls().size(), 1u);
}

TEST(OpenUrl, FalseWithoutAnOpener) {
  TempFolder dir;
  EnvGuard env;
  env.set("PATH", dir.path("empty"));
  WindowCore core;
  GtkWindowShell shell(core);
  EXPECT_FALSE(shell.qs_open_url("https://example.com/"));
}

}  // namespace
}  // namespace qs::platform::linux_impl
