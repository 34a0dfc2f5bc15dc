/*
 * Checks the setup dialogs: the AppleScript source built for them, the texts, the check of where
 * the program runs from, and the osascript call itself. Caller text appears in the scripts in the
 * quoted form tested first, and run_osascript hands back trimmed output or nothing. A stub
 * osascript on PATH takes the place of the real tool, so no dialog opens.
 */
#include <gtest/gtest.h>

#include "host/cli/setup.h"
#include "tests/support/env_guard.h"
#include "tests/support/stub_tools.h"
#include "tests/support/temp_folder.h"

namespace qs::host::cli {
namespace {

TEST(Setup, AppleScriptQuote) {
  EXPECT_EQ(applescript_quote("plain"), "\"plain\"");
  EXPECT_EQ(applescript_quote("a \"b\" c\\d"), "\"a \\\"b\\\" c\\\\d\"");
  // A backslash and a quote each gain a backslash, giving four characters between the outer
  // quotes. Escaping quotes before backslashes would double the added backslash too.
  EXPECT_EQ(applescript_quote("\\\""), "\"\\\\\\\"\"");
}

TEST(Setup, Scripts) {
  EXPECT_EQ(code_dialog_script("Enter"),
            "text returned of (display dialog \"Enter\" default answer \"\" with title "
            "\"Quillstone\" buttons {\"Cancel\", \"Pair\"} default button \"Pair\" cancel button "
            "\"Cancel\")");
  EXPECT_EQ(success_dialog_script("ok"),
            "display dialog \"ok\" with title \"Quillstone\" buttons {\"OK\"} default button \"OK\"");
  EXPECT_EQ(failure_alert_script("bad \"x\""),
            "display alert \"Quillstone\" message \"bad \\\"x\\\"\" as critical");
}

TEST(Setup, LocationCheck) {
  EXPECT_TRUE(check_location("/Applications/Quillstone.app/Contents/MacOS/quillstone-host"));
  // The bare folder passes because something must follow it, and the match is case-sensitive.
  EXPECT_TRUE(check_location("/Volumes"));
  EXPECT_TRUE(check_location("/volumes/x"));
  for (const char* bad : {"/Volumes/Quillstone/Quillstone.app/x",
                          "/private/var/folders/x/AppTranslocation/ABC/d/Quillstone.app/x"}) {
    auto r = check_location(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(),
              "move Quillstone to the Applications folder first, then open it from there");
  }
}

TEST(Setup, Texts) {
  EXPECT_EQ(success_text("Studio"),
            "\"Studio\" is paired and online. Quillstone starts automatically when you log in.\n\n"
            "macOS will ask for Screen Recording and Accessibility access. Allow both in System "
            "Settings > Privacy & Security; the host restarts on its own afterwards.");
  EXPECT_EQ(no_signaling_text("Studio"),
            "paired as \"Studio\", but the server has no signaling configured (Supabase), so this "
            "computer cannot accept connections yet");
}

TEST(Setup, RunOsascript) {
  TempFolder dir;
  EnvGuard env;
  StubTools stubs(dir, env);
  // $1 is -e, so the stub chooses by $2, the script text. Its padded output exercises the
  // trimming, and exit 1 plays a cancelled dialog.
  stubs.add("osascript",
            "case \"$2\" in\n"
            "  *cancel*) exit 1;;\n"
            "  *) printf '  AB12CD \\n';;\n"
            "esac");
  EXPECT_EQ(run_osascript("say \"hi\"\nthere"), "AB12CD");
  EXPECT_EQ(run_osascript("cancel"), std::nullopt);
  const auto calls = stubs.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"osascript", "-e", "say \"hi\"\nthere"}));
  // A tool that cannot be found gives the same empty result as a failed one.
  env.set("PATH", dir.path("nothing"));
  EXPECT_EQ(run_osascript("x"), std::nullopt);
}

}  // namespace
}  // namespace qs::host::cli
