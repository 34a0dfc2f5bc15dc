// The entry's choice of run mode, in this process and as the program.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "base/process.h"
#include "menubar/services/entry.h"
#include "menubar/services/texts.h"

namespace qs::menubar {
namespace {

struct Ran {
  std::string mode;
  std::string arg;
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string mode;  // "" when none ran
  int status;
  std::string out;
  std::string err;
};

class EntryModes : public testing::TestWithParam<Case> {};

TEST_P(EntryModes, FirstFlagInOrderWins) {
  const Case& c = GetParam();
  Ran ran;
  RunModes modes;
  modes.render_ui = [&](const std::string& dir) {
    ran = {"render", dir};
    return 0;
  };
  modes.check_controllers = [&] {
    ran = {"controllers", ""};
    return 0;
  };
  modes.check_host_contract = [&]() -> Result<void> {
    ran = {"contract", ""};
    if (c.name == std::string("ContractFails")) return fail("case 3: expected \"x\"");
    return {};
  };
  modes.run_app = [&](const std::vector<std::string>& args) {
    ran = {"app", std::to_string(args.size())};
    return 0;
  };
  std::ostringstream out, err;
  std::vector<std::string> args = {"/Applications/Quillstone.app/Contents/MacOS/Quillstone"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  EXPECT_EQ(run_entry(args, modes, out, err), c.status);
  EXPECT_EQ(ran.mode, c.mode);
  EXPECT_EQ(out.str(), c.out);
  EXPECT_EQ(err.str(), c.err);
  EXPECT_EQ(app_texts().no_answer, "The host did not answer. Please try again.");
}

const std::string kUsage = "usage: Quillstone --render-ui <directory>\n";

INSTANTIATE_TEST_SUITE_P(
    Entry, EntryModes,
    testing::Values(Case{"RenderUiAlone", {"--render-ui"}, "", 2, "", kUsage},
                    Case{"RenderUiLastAfterChecks", {"--check-controllers", "--check-host-contract", "--render-ui"}, "", 2, "", kUsage},
                    Case{"RenderUiTakesTheNextWord", {"--render-ui", "--check-host-contract"}, "render", 0, "", ""},
                    Case{"ControllersBeforeContract", {"--check-host-contract", "--check-controllers"}, "controllers", 0, "", ""},
                    Case{"ContractPasses", {"--check-host-contract"}, "contract", 0, "PASS\n", ""},
                    Case{"ContractFails", {"--check-host-contract"}, "contract", 1, "", "case 3: expected \"x\"\n"},
                    Case{"RenderUiWithEqualsIsNotTheFlag", {"--render-ui=/tmp/out"}, "app", 0, "", ""},
                    Case{"AfterUpdateStartsTheApp", {"--after-update"}, "app", 0, "", ""},
                    Case{"UnknownArgumentsStartTheApp", {"-psn_0_1234", "--CHECK-CONTROLLERS"}, "app", 0, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

Output run_app(std::vector<std::string> args, std::optional<std::string> cwd = std::nullopt) {
  SpawnOptions o;
  o.argv = {QS_APP_PROGRAM};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.search_path = false;
  o.cwd = cwd;
  // No display: the app mode ends at once.
  o.env = environment_with({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  auto r = run_capture(o, {}, std::chrono::seconds(60));
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : Output{};
}

TEST(QuillstoneProgram, ModesAsProcesses) {
  auto alone = run_app({"--render-ui"});
  EXPECT_EQ(alone.status.code, 2);
  EXPECT_EQ(alone.err, kUsage);
  auto after = run_app({"--check-host-contract", "--render-ui"});
  EXPECT_EQ(after.status.code, 2);
  EXPECT_EQ(after.err, kUsage);
  // The word after --render-ui is the directory, whatever it looks like.
  std::string scratch = (std::filesystem::temp_directory_path() / "entry-render-XXXXXX").string();
  ASSERT_NE(mkdtemp(scratch.data()), nullptr);
  auto render = run_app({"--render-ui", "--check-host-contract"}, scratch);
  EXPECT_EQ(render.status.code, 0) << render.err;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(scratch) / "--check-host-contract" / "result.txt"));
  std::filesystem::remove_all(scratch);
  // Not the flag: the app starts, and without a display it says so.
  auto app = run_app({"--render-ui=/tmp/out"});
  EXPECT_EQ(app.status.code, 1);
  EXPECT_EQ(app.err, "Quillstone: cannot open the display\n");
  auto contract = run_app({"--check-host-contract"});
  EXPECT_EQ(contract.status.code, 0) << contract.err;
  EXPECT_EQ(contract.out, "PASS\n");
}

}  // namespace
}  // namespace qs::menubar
