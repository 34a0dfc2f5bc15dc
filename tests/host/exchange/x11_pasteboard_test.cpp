// The X11 clipboard as the pasteboard, under an Xvfb of the test's own: two
// pasteboards on one display stand for the host and another application.
#include "platform/linux/x11_pasteboard.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/exchange/clipboard_image.h"
#include "host/exchange/pasteboard_jobs.h"
#include "tests/support/xvfb.h"

namespace qs::exchange {
namespace {

using platform::linux_impl::X11Pasteboard;

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.display().empty()) GTEST_SKIP() << xvfb.why();
    platform::linux_impl::PngCodec codec{decode_clipboard_png, encode_clipboard_png};
    host = *X11Pasteboard::open(xvfb.display(), codec);
    other = *X11Pasteboard::open(xvfb.display(), codec);
  }
  // XFixes reports another client's change asynchronously.
  bool count_reaches(platform::Pasteboard& p, std::int64_t n) {
    for (int i = 0; i < 200 && p.change_count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return p.change_count() >= n;
  }
  test::Xvfb xvfb;
  std::shared_ptr<X11Pasteboard> host;
  std::shared_ptr<X11Pasteboard> other;
};

TEST_F(X11Clipboard, TextGoesBothWaysAndCountsChanges) {
  EXPECT_EQ(host->change_count(), 0);
  ASSERT_TRUE(host->write_text("héllo"));
  EXPECT_EQ(host->change_count(), 1);
  EXPECT_EQ(*other->text(), "héllo");
  auto types = *other->types();
  EXPECT_NE(std::find(types.begin(), types.end(), "public.utf8-plain-text"), types.end());
  EXPECT_FALSE(*platform::pasteboard_file_urls(other.get()));
  ASSERT_TRUE(other->write_text("from elsewhere"));
  EXPECT_TRUE(count_reaches(*host, 2));
  EXPECT_EQ(*host->text(), "from elsewhere");
}

TEST_F(X11Clipboard, PicturesTravelAsPng) {
  platform::RgbaImage img{3, 2, std::vector<std::uint8_t>(24)};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 10);
  ASSERT_TRUE(host->write_image(img));
  auto got = other->image();
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, img);
  EXPECT_FALSE(*other->text());
}

TEST_F(X11Clipboard, FilesAreUriListsThatTheReadJobLists) {
  char dir[] = "/tmp/qs-x11-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string path = std::string(dir) + "/a b.txt";
  { std::FILE* f = std::fopen(path.c_str(), "w"); std::fputs("abc", f); std::fclose(f); }
  ASSERT_TRUE(host->write_file_urls({file_url(path)}));
  EXPECT_TRUE(*platform::pasteboard_file_urls(other.get()));
  auto urls = *other->item_file_urls();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(*urls[0], file_url(path));
  input::HostClipboardWrite record;
  auto change = read_pasteboard_job(other.get(), record, other->change_count());
  EXPECT_EQ(change.event, R"({"event":"clipboard-changed","files":[{"dir":false,"name":"a b.txt","size":3}]})");
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST_F(X11Clipboard, EmptyClipboardHasNothing) {
  EXPECT_FALSE(*other->text());
  EXPECT_FALSE(*other->image());
  EXPECT_TRUE(other->item_file_urls()->empty());
}

}  // namespace
}  // namespace qs::exchange
