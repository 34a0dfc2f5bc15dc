// The X11 clipboard as the pasteboard, under an Xvfb of the test's own: two
// pasteboards on one display stand for the host and another application.
#include "platform/linux/x11_pasteboard.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <thread>

#include "host/exchange/clipboard_image.h"
#include "host/exchange/pasteboard_jobs.h"
#include "tests/support/xvfb.h"
#include "tests/support/eventually.h"

namespace qs::host::exchange {
namespace {

using platform::linux_impl::X11Pasteboard;

// Both pasteboards have their own connection to the same server, so what one writes reaches the
// other only through the X selection protocol.
class X11Clipboard : public ::testing::Test {
 protected:
  // An empty display name means that the server did not start, and the tests are then skipped with
  // its reason. The codec hands the pasteboard the PNG functions it needs for pictures.
  void SetUp() override {
    if (xvfb.display().empty()) GTEST_SKIP() << xvfb.why();
    platform::linux_impl::PngCodec codec{decode_clipboard_png, encode_clipboard_png};
    host = *X11Pasteboard::open(xvfb.display(), codec);
    other = *X11Pasteboard::open(xvfb.display(), codec);
  }
  // XFixes reports another client's change asynchronously.
  bool count_reaches(platform::Pasteboard& p, std::int64_t n) {
    return test::eventually([&] { return p.change_count() >= n; });
  }
  // Declared before the pasteboards so that it is destroyed after them, and the server outlives
  // their connections.
  test::Xvfb xvfb;
  std::shared_ptr<X11Pasteboard> host;
  std::shared_ptr<X11Pasteboard> other;
};

// The host's own write is counted by the time write_text returns, so 1 is checked directly. The
// other client's change arrives as an event, so 2 has to be waited for.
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
  // 3 by 2 pixels of 4 bytes make 24, filled with 0, 10 up to 230. The alpha bytes vary as well,
  // so the equality below also catches a lost or altered alpha.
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
  // The space in the name cannot stand as it is in a URI, so it has to survive the encoding and
  // come back as a space in the event.
  const std::string path = std::string(dir) + "/a b.txt";
  { std::FILE* f = std::fopen(path.c_str(), "w"); std::fputs("abc", f); std::fclose(f); }
  ASSERT_TRUE(host->write_file_urls({file_url(path)}));
  EXPECT_TRUE(*platform::pasteboard_file_urls(other.get()));
  auto urls = *other->item_file_urls();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(*urls[0], file_url(path));
  input::HostClipboardWrite record;
  // The clipboard carries only the URL, so the job has to look at the disk for the size of 3; the
  // file must not be removed before this.
  auto change = read_pasteboard_job(other.get(), record, other->change_count());
  EXPECT_EQ(change.event, R"({"event":"clipboard-changed","files":[{"dir":false,"name":"a b.txt","size":3}]})");
  ::unlink(path.c_str());
  ::rmdir(dir);
}

// Above 256 KiB content goes in pieces (INCR), as other applications send
// it: a 3 MiB text both ways and a picture whose PNG is a few MiB.
TEST_F(X11Clipboard, LargeContentTravelsInPieces) {
  // This is twelve times 256 KiB plus one byte, so the length is no multiple of the threshold.
  std::string text(3 * 1048576 + 1, 'a');
  // The letters move on by 15 places each time (a, p, e) and repeat after 26. As 26 does not
  // divide 256 KiB, swapped pieces of that size would not match.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7919 % 26));
  ASSERT_TRUE(host->write_text(text));
  auto got = other->text();
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got);
  // Compared inside EXPECT_TRUE so that a failure prints two lengths instead of megabytes of text.
  EXPECT_TRUE(**got == text) << "read " << (*got)->size() << " bytes of " << text.size();
  // The changed last character keeps the first text from passing for the second one.
  text.back() = '!';
  ASSERT_TRUE(other->write_text(text));
  got = host->text();
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got);
  EXPECT_TRUE(**got == text) << "read " << (*got)->size() << " bytes of " << text.size();

  platform::RgbaImage img{1024, 768, std::vector<std::uint8_t>(1024 * 768 * 4)};
  std::uint32_t x = 12345;
  // Pseudo-random bytes hardly compress, so the PNG stays near the 3 MiB of raw pixels and has to
  // be sent in pieces. The top byte is used because the low bits of such a generator repeat after
  // short periods.
  for (auto& b : img.pixels) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  ASSERT_TRUE(host->write_image(img));
  auto picture = other->image();
  ASSERT_TRUE(picture) << picture.error().to_string();
  ASSERT_TRUE(*picture);
  EXPECT_TRUE(**picture == img);
}

// Another X client, written out by hand to see the pieced protocol from
// outside: a window of its own and the atoms it needs.
struct RawClient {
  explicit RawClient(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The window only serves as an address for selections and properties and is not shown. An
    // input-only window must have depth 0 and no border; XCB_COPY_FROM_PARENT is that 0.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    clipboard = atom("CLIPBOARD");
    incr = atom("INCR");
    utf8 = atom("UTF8_STRING");
    xcb_flush(c);
  }
  ~RawClient() { xcb_disconnect(c); }
  // The 0 asks the server to create the atom if it does not exist yet. The reply is allocated by
  // xcb and freed here; a failed request gives XCB_ATOM_NONE.
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }
  // The next event of `type`, skipping others.
  std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> wait(std::uint8_t type) {
    for (;;) {
      xcb_generic_event_t* e = xcb_wait_for_event(c);
      if (!e || (e->response_type & 0x7F) == type) return {e, &std::free};
      std::free(e);
    }
  }
  xcb_connection_t* c;
  xcb_window_t window;
  xcb_atom_t clipboard, incr, utf8;
};

// The host announces large content under INCR and sends nothing more until
// the requestor deletes the announcement.
TEST_F(X11Clipboard, LargeContentIsAnnouncedInPieces) {
  // One byte above the 262144 that still go in a single property.
  ASSERT_TRUE(host->write_text(std::string(262145, 'x')));
  RawClient raw(xvfb.display());
  const xcb_atom_t property = raw.atom("RAW_PROPERTY");
  xcb_convert_selection(raw.c, raw.window, raw.clipboard, raw.utf8, property, XCB_CURRENT_TIME);
  xcb_flush(raw.c);
  auto notify = raw.wait(XCB_SELECTION_NOTIFY);
  ASSERT_TRUE(notify);
  // A refused conversion would name no property here.
  ASSERT_EQ(reinterpret_cast<xcb_selection_notify_event_t*>(notify.get())->property, property);
  // The delete flag is 0, so reading leaves the announcement in place and the host gets no signal
  // to send the first piece. The length of 16 counts units of 4 bytes.
  auto* reply =
      xcb_get_property_reply(raw.c, xcb_get_property(raw.c, 0, raw.window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 16), nullptr);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, raw.incr);
  ASSERT_EQ(xcb_get_property_value_length(reply), 4);
  EXPECT_EQ(*static_cast<const std::uint32_t*>(xcb_get_property_value(reply)), 262145u);
  std::free(reply);
  // One below the piece size goes whole.
  ASSERT_TRUE(host->write_text(std::string(262144, 'y')));
  // The same property is used again although the first transfer was not taken up, so the
  // unfinished one must not get in the way of the new answer.
  xcb_convert_selection(raw.c, raw.window, raw.clipboard, raw.utf8, property, XCB_CURRENT_TIME);
  xcb_flush(raw.c);
  notify = raw.wait(XCB_SELECTION_NOTIFY);
  // The limit of 1 << 20 units is 4 MiB, enough to get the whole value in one read. Its type is
  // now the requested target instead of INCR.
  reply = xcb_get_property_reply(raw.c, xcb_get_property(raw.c, 1, raw.window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                                 nullptr);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, raw.utf8);
  EXPECT_EQ(xcb_get_property_value_length(reply), 262144);
  std::free(reply);
}

// An owner that announces pieces and then sends two of them, or none: the
// read gets the bytes, or fails within its wait instead of hanging.
TEST_F(X11Clipboard, PiecedReadsFromAnotherOwner) {
  for (const bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stalled owner" : "owner sending two pieces");
    RawClient raw(xvfb.display());
    xcb_set_selection_owner(raw.c, raw.window, raw.clipboard, XCB_CURRENT_TIME);
    xcb_flush(raw.c);
    // The owner needs its own thread because other->text() blocks this one until the request is
    // answered.
    std::thread owner([&] {
      auto req = raw.wait(XCB_SELECTION_REQUEST);
      if (!req) return;
      const auto r = *reinterpret_cast<xcb_selection_request_event_t*>(req.get());
      const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
      // Deletions on the requestor's window must be selected before the notify goes out, or the
      // first one could be missed. Event masks are kept per client, so the requestor's own
      // selection is not disturbed.
      xcb_change_window_attributes(raw.c, r.requestor, XCB_CW_EVENT_MASK, &events);
      // INCR carries a lower bound, and the pieces add up to 6 + 5 = 11 bytes, so a reader that
      // stopped at 10 would lose the last letter.
      const std::uint32_t size = 10;
      xcb_change_property(raw.c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, raw.incr, 32, 1, &size);
      xcb_selection_notify_event_t n{};
      n.response_type = XCB_SELECTION_NOTIFY;
      n.requestor = r.requestor;
      n.selection = r.selection;
      n.target = r.target;
      n.property = r.property;
      xcb_send_event(raw.c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
      xcb_flush(raw.c);
      // The connection stays open after the thread ends, so the reader sees an owner that is still
      // there and only its own wait can end the read.
      if (stall) return;
      // The empty piece is what marks the end of the transfer.
      for (std::string_view piece : {"hello ", "world", ""}) {
        for (;;) {  // the requestor took the previous one
          auto e = raw.wait(XCB_PROPERTY_NOTIFY);
          if (!e) return;
          const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e.get());
          // The first deletion is that of the announcement, and it calls for the first piece. The
          // owner's own writes raise the same event with another state, so the state has to be
          // checked.
          if (p->window == r.requestor && p->atom == r.property && p->state == XCB_PROPERTY_DELETE) break;
        }
        xcb_change_property(raw.c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, r.target, 8,
                            static_cast<std::uint32_t>(piece.size()), piece.data());
        xcb_flush(raw.c);
      }
    });
    auto got = other->text();
    // Joined before the assertions, because a failing ASSERT returns from the test and destroying
    // a joinable thread would end the process.
    owner.join();
    if (stall) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), "the clipboard owner stopped sending");
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, std::optional<std::string>("hello world"));
    }
  }
}

// With no owner for the selection the reads succeed and hold nothing; an error would fail at the
// outer dereference.
TEST_F(X11Clipboard, EmptyClipboardHasNothing) {
  EXPECT_FALSE(*other->text());
  EXPECT_FALSE(*other->image());
  EXPECT_TRUE(other->item_file_urls()->empty());
}

}  // namespace
}  // namespace qs::host::exchange
