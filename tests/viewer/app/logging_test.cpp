// The viewer's log pipeline pieces: the filter, colour, the start line and
// the once-set values.
#include <gtest/gtest.h>

#include "viewer/app/edition.h"
#include "viewer/app/logging.h"

namespace qs::viewer::logging {
namespace {

TEST(ViewerLogFilter, DefaultLowersTheWebRtcStack) {
  // With no variable set, quillstone_client passes from info upwards, but transport::ice only from
  // warn.
  const log::Filter f = filter_from(std::nullopt);
  EXPECT_TRUE(f.enabled("quillstone_client::session", log::Level::info));
  EXPECT_FALSE(f.enabled("quillstone_client::session", log::Level::debug));
  EXPECT_FALSE(f.enabled("transport::ice", log::Level::info));
  EXPECT_TRUE(f.enabled("transport::ice", log::Level::warn));
}

TEST(ViewerLogFilter, VariableWinsWhenValid) {
  EXPECT_TRUE(filter_from("debug").enabled("transport::ice", log::Level::debug));
  // Text that does not parse falls back to the default. Info on transport::ice is a telling probe,
  // because a plain info filter would let it through.
  EXPECT_FALSE(filter_from("not a=filter=").enabled("transport::ice", log::Level::info));
}

TEST(ViewerLogColour, TimeDimmedLevelColoured) {
  const std::string plain = "2025-03-04T05:06:07.123456Z  WARN quillstone_client: x\n";
  // Only the time and the level word are wrapped in escape codes; the two spaces between them and
  // the rest of the line stay as they were.
  EXPECT_EQ(coloured(plain),
            "\x1b[2m2025-03-04T05:06:07.123456Z\x1b[0m  \x1b[33mWARN\x1b[0m quillstone_client: x\n");
  EXPECT_EQ(coloured("not a log line\n"), "not a log line\n");
}

TEST(ViewerStartLine, ArgumentsRedacted) {
  // Arguments are joined with spaces inside the brackets, and the link keeps the names device and
  // ticket while the values d and t go.
  EXPECT_EQ(start_text(start_line_text(current_edition()), 42,
                       {"--headless", "5", "quillstone://connect?device=d&ticket=t"}),
            "Quillstone viewer 0.1.87 (macos x86_64, direct download) started, pid 42, arguments: [--headless 5 "
            "quillstone://connect?<2 values redacted: device,ticket>]");
  EXPECT_EQ(start_text("direct download", 1, {}),
            "Quillstone viewer 0.1.87 (macos x86_64, direct download) started, pid 1, arguments: []");
}

TEST(AppEdition, TextsAndValue) {
  EXPECT_EQ(current_edition(), AppEdition::DirectDownload);
  EXPECT_EQ(start_line_text(AppEdition::DirectDownload), "direct download");
  EXPECT_EQ(start_line_text(AppEdition::MicrosoftStore), "Microsoft Store");
  EXPECT_EQ(json_value(AppEdition::DirectDownload), "direct");
  EXPECT_EQ(json_value(AppEdition::MicrosoftStore), "microsoft-store");
}

TEST(OnceCell, FirstValueStays) {
  // get gives null until a value is set. The second set reports false and leaves the 1 in place.
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set(1));
  EXPECT_FALSE(cell.set(2));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 1);
}

TEST(FirstFrame, RaisedByTheFirstPicture) {
  // FIRST_FRAME is shared by the whole process, and nothing here lowers it again, so tests that
  // run later in the same process see it raised.
  first_frame_shown();
  EXPECT_TRUE(FIRST_FRAME.load());
}

TEST(ViewerLogPath, UnderTheHome) { EXPECT_EQ(log_path_in("/h"), "/h/Library/Logs/Quillstone/client.log"); }

}  // namespace
}  // namespace qs::viewer::logging
