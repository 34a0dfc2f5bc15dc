// The viewer's local clipboard on the X11 clipboard under an Xvfb of the
// test's own (text and PNG round trips between two clients), and the Linux
// download mark and home folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/linux/downloads.h"
#include "platform/linux/x11_pasteboard.h"
#include "protocol/clipboard_image.h"
#include "tests/support/env_guard.h"
#include "tests/support/xvfb.h"
#include "viewer/exchange/clipboard.h"

namespace qs::viewer {
namespace {

using platform::linux_impl::X11Pasteboard;

class X11Local : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.display().empty()) GTEST_SKIP() << xvfb.why();
    platform::linux_impl::PngCodec codec{protocol::exchange::decode_clipboard_png,
                                         protocol::exchange::encode_clipboard_png};
    mine = std::make_shared<clipboard::System>(*X11Pasteboard::open(xvfb.display(), codec));
    theirs = std::make_shared<clipboard::System>(*X11Pasteboard::open(xvfb.display(), codec));
  }
  test::Xvfb xvfb;
  std::shared_ptr<clipboard::System> mine;
  std::shared_ptr<clipboard::System> theirs;
};

TEST_F(X11Local, TextRoundTrip) {
  const auto before = mine->change_count();
  ASSERT_TRUE(mine->write(Content::text("h\xC3\xA9llo from the viewer")));
  EXPECT_NE(mine->change_count(), before);
  auto read = theirs->read();
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().to_string());
  EXPECT_EQ((*read)->as_text(), "h\xC3\xA9llo from the viewer");
}

TEST_F(X11Local, PngRoundTrip) {
  platform::RgbaImage img{4, 3, std::vector<std::uint8_t>(48)};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 5);
  auto png = protocol::exchange::encode_clipboard_png(img);
  ASSERT_TRUE(png);
  ASSERT_TRUE(mine->write(Content::image(*png)));
  auto read = theirs->read();
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().to_string());
  ASSERT_EQ((*read)->kind, Content::Kind::Image);
  auto decoded = protocol::exchange::decode_clipboard_png((*read)->bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, img);
}

TEST(DownloadMark, SetsTheUserAttributeOrSaysWhyNot) {
  char p[] = "/tmp/qs-mark-XXXXXX";
  const int fd = ::mkstemp(p);
  ASSERT_GE(fd, 0);
  auto marked = platform::linux_impl::XattrDownloadMarker().mark_downloaded(fd, "0081;6574a1c0;Quillstone;x");
  if (marked) {
    char value[64] = {};
    const ssize_t n = ::fgetxattr(fd, platform::linux_impl::kDownloadMarkAttribute, value, sizeof value);
    EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), "0081;6574a1c0;Quillstone;x");
    std::cout << "the temporary folder keeps user attributes: the mark was set\n";
  } else {
    std::cout << "the temporary folder keeps no user attributes: the warning path ("
              << marked.error().to_string() << ")\n";
  }
  ::close(fd);
  ::unlink(p);
}

TEST(HomeFolder, FromHomeThenThePasswordDatabase) {
  EnvGuard env;
  env.set("HOME", "/somewhere/else");
  EXPECT_EQ(platform::linux_impl::home_folder(), "/somewhere/else");
  env.unset("HOME");
  auto from_db = platform::linux_impl::home_folder();
  ASSERT_TRUE(from_db);
  EXPECT_FALSE(from_db->empty());
}

}  // namespace
}  // namespace qs::viewer
