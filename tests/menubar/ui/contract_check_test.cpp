// The host-answer contract check through the app's own readers: it passes
// on the real readers, and a wrong update-link test fails it with the
// group's text as an error of the app's domain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "menubar/services/launcher.h"
#include "menubar/services/texts.h"
#include "menubar/ui/contract_check.h"

namespace qs::menubar {
namespace {

// The update link as the contract states it: the scheme in any case, the
// host "update", at most one "/" and nothing else.
bool update_link(std::string_view url) {
  std::string lower(url);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string_view scheme = "quillstone-host://";
  if (lower.rfind(scheme, 0) != 0) return false;
  const std::string_view rest = std::string_view(url).substr(scheme.size());
  return rest == "update" || rest == "update/";
}

TEST(HostContract, PassesOnTheAppsReaders) {
  set_app_texts();
  auto checked = check_host_answers(update_link);
  EXPECT_TRUE(checked) << checked.error().description();
  EXPECT_TRUE(check_host_answers({}));
  // The app's own update-link test passes the link group.
  auto with_app_links = check_host_answers(&Launcher::is_update_link);
  EXPECT_TRUE(with_app_links) << with_app_links.error().description();
}

TEST(HostContract, AWrongLinkTestFailsWithTheUpdateText) {
  set_app_texts();
  for (const UpdateLinkTest& wrong : {UpdateLinkTest([](std::string_view) { return true; }),
                                      UpdateLinkTest([](std::string_view) { return false; })}) {
    auto checked = check_host_answers(wrong);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, 3);
    EXPECT_EQ(checked.error().error.text(), "An update answer was not read");
    EXPECT_EQ(checked.error().description(),
              "Error Domain=Quillstone Code=3 \"An update answer was not read\" "
              "UserInfo={NSLocalizedDescription=An update answer was not read}");
  }
}

}  // namespace
}  // namespace qs::menubar
