// The session page in the GTK window, with the real WebKitGTK web process,
// under an Xvfb server of the test's own and the page stand-in on two
// loopback account services (the second one serves the cross-origin
// frame): the page loads from its origin, its posts reach the core with
// that origin and the core's texts reach its receive function, the frame
// finds no handler, a refused link goes to the core and is not followed,
// input outside the page's regions reaches the picture, the page shows
// over the picture in its regions or everywhere, and a failed load, one
// that never answers and an ended web process are reported (once); typed
// keys go to the page while it holds the keyboard, else to the host; files
// dropped on the page reach the core, other drops the page.
//
// WebKitGTK needs no switch of its own here: its web process runs in its
// usual sandbox inside the test's network namespace (loopback only), and
// renders without a GPU on Xvfb.
#include "platform/linux/gtk_web_view.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/gtk_input_capture.h"
#include "platform/linux/gtk_window_shell.h"
#include "platform/linux/xtest_injector.h"
#include "tests/platform/gtk_drag.h"
#include "tests/platform/gtk_main_thread.h"
#include "tests/support/eventually.h"
#include "tests/support/screenshot.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/native_ui_page.h"

namespace qs::platform::linux_impl {
namespace {

using local_services::AccountService;
using local_services::NativeUiPage;
using local_services::ScriptedReply;

// The page's colour and the picture's, as the screenshot reads them.
constexpr test::Rgb kPageColour{0, 255, 0};
constexpr test::Rgb kPictureColour{255, 0, 0};

// A core that allows the pages of the listed origins and records the rest.
class PageCore final : public WindowCore, public RecordedLines {
 public:
  explicit PageCore(std::vector<std::string> allowed) : allowed_(std::move(allowed)) {}

  void qs_rs_ui_message(const char* origin, const char* body) override {
    add(fmt::format("message {} {}", origin, body));
  }
  bool qs_rs_ui_allows(const char* url) override {
    const std::string text = url;
    add("allows? " + text);
    return text == "about:blank" || std::any_of(allowed_.begin(), allowed_.end(), [&](const std::string& origin) {
             return text.rfind(origin + "/", 0) == 0;
           });
  }
  void qs_rs_ui_failed(const char* reason) override { add(fmt::format("failed {}", reason)); }
  void qs_rs_open_external(const char* url) override { add(fmt::format("external {}", url)); }
  void qs_rs_keyboard_focus(bool page) override { add(fmt::format("keyboard {}", page ? 1 : 0)); }
  void qs_rs_window(bool, double width, double height) override { add(fmt::format("window {} {}", width, height)); }
  bool qs_rs_files_accepted() override { return true; }
  void qs_rs_files_dropped(const char* paths, bool option_key) override {
    add(fmt::format("dropped {} [{}]", int(option_key), paths));
  }

  // Lines that begin with `prefix`.
  std::vector<std::string> with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }

 private:
  std::vector<std::string> allowed_;
};

// A one-colour page (with the stand-in's bridge) whose top-left 100 x 50
// is a link out of the page's origin, below it a link to a window of its
// own; on load it posts a body that is not a string. It posts the keys
// typed into it and what is dropped on it.
std::string coloured_page(const std::string& frame_origin) {
  std::string html = NativeUiPage::page_html(frame_origin);
  html += "<script>window.webkit.messageHandlers.quillstone.postMessage({type: 'ready', v: 1, page: 'object'});"
          "document.addEventListener('keydown', (e) => window.webkit.messageHandlers.quillstone.postMessage("
          "JSON.stringify({type: 'typed', code: e.code})));"
          "document.addEventListener('dragover', (e) => e.preventDefault());"
          "document.addEventListener('drop', (e) => { e.preventDefault(); "
          "window.webkit.messageHandlers.quillstone.postMessage(JSON.stringify({type: 'dropped', "
          "text: e.dataTransfer.getData('text/plain'), uris: e.dataTransfer.getData('text/uri-list'), "
          "files: e.dataTransfer.files.length})); });</script>\n";
  html += "<style>html, body { background: #00ff00; margin: 0; } iframe { position: fixed; left: 0; top: 200px; "
          "width: 10px; height: 10px; border: 0; }</style>\n"
          "<a id=\"out\" href=\"https://out.invalid/away\" style=\"position: fixed; left: 0; top: 0; width: 100px; "
          "height: 50px; display: block\">out</a>\n"
          "<a id=\"window\" href=\"/native-ui/elsewhere\" target=\"_blank\" style=\"position: fixed; left: 0; "
          "top: 60px; width: 100px; height: 40px; display: block\">window</a>\n";
  return html;
}

class GtkWebPage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new test::Xvfb("1280x800x24");
    if (!xvfb_->display().empty()) test::use_display_for_gtk(xvfb_->display());
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (xvfb_->display().empty()) GTEST_SKIP() << xvfb_->why();
    auto a = AccountService::start();
    auto b = AccountService::start();
    ASSERT_TRUE(a && b);
    service_ = std::move(*a);
    frame_service_ = std::move(*b);
    page_ = NativeUiPage::install(*service_, frame_service_->base_url());
    NativeUiPage::install(*frame_service_);
    service_->set_reply("GET", "/native-ui", ScriptedReply::html(200, coloured_page(frame_service_->base_url())));
    ASSERT_EQ(::mkdir(dir_.path("run").c_str(), 0700), 0);
  }

  // The window (400 x 300 content at the screen's origin, the picture red)
  // with `body` on a thread of its own; the window ends after it.
  void run(PageCore& core, const std::function<void(GtkWindowShell&)>& body) {
    GtkWindowShell shell(core, HomePlaces{dir_.path("data/Quillstone"), dir_.path("run/home")});
    struct Run {
      GtkWindowShell* shell;
      const std::function<void(GtkWindowShell&)>* body;
      std::thread worker;
    } run{&shell, &body, {}};
    static Run* current = nullptr;
    current = &run;
    QSCallbacks cb;
    shell.qs_run("Quillstone", [](void*) {
      GtkWindow* window = GTK_WINDOW(current->shell->window());
      gtk_window_move(window, 0, 0);
      gtk_window_resize(window, 400, 300);
      current->worker = std::thread([run = current] {
        (*run->body)(*run->shell);
        run->shell->qs_quit();
      });
    }, cb);
    if (run.worker.joinable()) run.worker.join();
  }

  // Once the window is laid out: the picture painted, the page started
  // and shown in `mode`, and the page's first message heard.
  void start_page(PageCore& core, GtkWindowShell& shell, std::int32_t mode = kUiHidden) {
    ASSERT_TRUE(test::eventually([&] { return core.saw("window 400 300"); }));
    paint_picture(shell);
    on_main([&] {
      shell.qs_ui_start(page_url().c_str());
      shell.qs_ui_present(mode, nullptr, 0);
      return 0;
    });
    page_->queue(R"({"type":"ready","v":1})");
    ASSERT_TRUE(test::eventually([&] { return !core.with("message").empty(); }));
  }

  static void paint_picture(GtkWindowShell& shell) {
    auto picture = PixelBuffer::create(160, 90, PixelFormat::bgra);
    picture->lock(false);
    for (std::uint32_t y = 0; y < 90; ++y) {
      std::uint8_t* row = picture->mutable_base_address() + y * picture->bytes_per_row();
      for (std::uint32_t x = 0; x < 160; ++x) {
        row[4 * x] = 0, row[4 * x + 1] = 0, row[4 * x + 2] = 255, row[4 * x + 3] = 255;
      }
    }
    picture->unlock();
    shell.picture(1, picture);
  }

  // Whether every probe (content points) shows its colour; keeps the shot.
  struct Probe {
    int x, y;
    test::Rgb want;
  };
  bool shows(GtkWindowShell& shell, const std::vector<Probe>& probes, const char* name) {
    const auto [ox, oy] = content_origin(shell);
    auto shot = test::screenshot(xvfb_->display());
    if (!shot || !shot->lock()) return false;
    bool all = true;
    for (const Probe& p : probes) all = all && test::near(test::pixel(*shot, ox + p.x, oy + p.y), p.want);
    test::keep_screenshot(*shot, name);
    shot->unlock();
    return all;
  }

  void click(GtkWindowShell& shell, double x, double y) {
    auto injector = linux_x11::XTestInjector::open(xvfb_->display());
    ASSERT_TRUE(injector) << injector.error().to_string();
    const auto [ox, oy] = content_origin(shell);
    for (auto type : {MouseEventType::Moved, MouseEventType::LeftDown, MouseEventType::LeftUp}) {
      MouseEvent e;
      e.type = type;
      e.x = ox + x;
      e.y = oy + y;
      ASSERT_TRUE((*injector)->post_mouse(e));
    }
  }

  std::string page_url() const { return service_->base_url() + "/native-ui"; }

  static inline test::Xvfb* xvfb_ = nullptr;
  TempFolder dir_;
  std::unique_ptr<AccountService> service_, frame_service_;
  std::shared_ptr<NativeUiPage> page_;
};

TEST_F(GtkWebPage, MessagesCrossBothWaysWithThePagesOriginAndNeverFromItsFrame) {
  PageCore core({service_->base_url(), frame_service_->base_url()});
  run(core, [&](GtkWindowShell& shell) {
    ASSERT_TRUE(test::eventually([&] { return core.saw("window 400 300"); }));
    on_main([&] {
      shell.qs_ui_start("not a url");
      return 0;
    });
    EXPECT_EQ(on_main([&] { return shell.web_view(); }), nullptr);
    on_main([&] {
      shell.qs_ui_start(page_url().c_str());
      shell.qs_ui_start("http://127.0.0.1:1/other");  // a second start does nothing
      return 0;
    });
    ASSERT_NE(on_main([&] { return shell.web_view(); }), nullptr);

    // Page → core, with the page's origin (its port is not the default).
    const std::string origin = service_->base_url() + "/";
    page_->queue(R"({"type":"ready","v":1})");
    ASSERT_TRUE(test::eventually([&] { return core.saw("message " + origin + R"( {"type":"ready","v":1})"); }));

    // The frame ran, found no handler, and nothing of it reached the core,
    // nor the page's own post of an object; a later page message shows that
    // whatever was sent before it has arrived.
    ASSERT_TRUE(test::eventually([&] { return !frame_service_->requests_to("/native-ui/frame-ran").empty(); }));
    EXPECT_EQ(frame_service_->requests_to("/native-ui/frame-ran")[0].target, "/native-ui/frame-ran?handler=no");
    page_->queue(R"({"type":"layout","layout":{}})");
    ASSERT_TRUE(test::eventually([&] { return core.saw("message " + origin + R"( {"type":"layout","layout":{}})"); }));
    EXPECT_EQ(core.with("message").size(), 2u);
    EXPECT_TRUE(core.saw("allows? " + frame_service_->base_url() + "/native-ui/frame"));

    // Core → page, through the page's receive function; text that is not
    // UTF-8 goes nowhere.
    on_main([&] {
      shell.qs_ui_post("\xff\xfe");
      shell.qs_ui_post(R"({"type":"init","v":1,"text":"caf\u00e9 \u2028"})");
      return 0;
    });
    ASSERT_TRUE(test::eventually([&] { return !page_->received().empty(); }));
    EXPECT_EQ(page_->received(), std::vector<std::string>{"{\"type\":\"init\",\"v\":1,\"text\":\"café \u2028\"}"});
    EXPECT_TRUE(core.with("failed").empty());

    // The page's process ends: the core hears of it; the view stays.
    on_main([&] {
      shell.web_view()->end_web_process();
      return 0;
    });
    EXPECT_TRUE(test::eventually([&] { return core.saw("failed the web content process ended"); }));
    EXPECT_NE(on_main([&] { return shell.web_view(); }), nullptr);
  });
}

TEST_F(GtkWebPage, ThePageShowsOverThePictureWhereItAsksAndLetsTheRestThrough) {
  PageCore core({service_->base_url(), frame_service_->base_url()});
  run(core, [&](GtkWindowShell& shell) {
    start_page(core, shell);
    if (HasFatalFailure()) return;

    // Hidden at first: the picture everywhere.
    EXPECT_TRUE(test::eventually([&] {
      return shows(shell, {{50, 45, kPictureColour}, {200, 150, kPictureColour}}, "web-hidden");
    }));

    // The whole window.
    on_main([&] {
      shell.qs_ui_present(kUiWhole, nullptr, 0);
      return 0;
    });
    EXPECT_TRUE(test::eventually([&] {
      return shows(shell, {{50, 25, kPageColour}, {200, 150, kPageColour}, {399, 299, kPageColour}}, "web-whole");
    }));
    EXPECT_TRUE(on_main([&] { return shell.ui_covers(390, 290); }));

    // One region: the page there, the picture elsewhere.
    const NSRect one[] = {{150, 100, 100, 50}};
    on_main([&] {
      shell.qs_ui_present(kUiRegions, one, 1);
      return 0;
    });
    EXPECT_TRUE(test::eventually([&] {
      return shows(shell,
                   {{155, 105, kPageColour}, {245, 145, kPageColour}, {145, 125, kPictureColour},
                    {200, 155, kPictureColour}, {50, 45, kPictureColour}},
                   "web-region");
    }));

    // Two regions: the clip is their union, the web view keeps the
    // content's size at the clip's negated origin.
    const NSRect two[] = {{0, 0, 100, 50}, {300, 0, 100, 50}};
    on_main([&] {
      shell.qs_ui_present(kUiRegions, two, 2);
      return 0;
    });
    EXPECT_EQ(on_main([&] { return shell.web_view()->clip(); }), (NSRect{0, 0, 400, 50}));
    EXPECT_EQ(on_main([&] { return shell.web_view()->web_frame(); }), (NSRect{0, 0, 400, 300}));
    EXPECT_TRUE(test::eventually([&] { return shows(shell, {{50, 25, kPageColour}}, "web-two-regions"); }));
    EXPECT_TRUE(on_main([&] { return shell.ui_covers(50, 20) && !shell.ui_covers(200, 20); }));

    // A click in the clip but in no region reaches the picture.
    std::atomic<int> pressed{0};
    const gulong handler = on_main([&] {
      return g_signal_connect(shell.content(), "button-press-event",
                              G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                                ++*static_cast<std::atomic<int>*>(data);
                                return FALSE;
                              }),
                              &pressed);
    });
    click(shell, 200, 20);
    EXPECT_TRUE(test::eventually([&] { return pressed.load() == 1; }));

    // The link in the first region leaves the page's origin: the core
    // hears of it and the page stays.
    click(shell, 50, 20);
    EXPECT_TRUE(test::eventually([&] { return core.saw("external https://out.invalid/away"); }));
    EXPECT_EQ(pressed.load(), 1);
    EXPECT_EQ(on_main([&] { return shell.web_view()->address(); }), page_url());

    // A link to a window of its own, on the page's origin: no window is
    // made, its address goes to the core.
    const NSRect link[] = {{0, 60, 100, 40}};
    on_main([&] {
      shell.qs_ui_present(kUiRegions, link, 1);
      return 0;
    });
    ASSERT_TRUE(test::eventually([&] { return shows(shell, {{50, 95, kPageColour}}, "web-link-region"); }));
    click(shell, 50, 80);
    const std::string elsewhere = service_->base_url() + "/native-ui/elsewhere";
    EXPECT_TRUE(test::eventually([&] { return core.saw("external " + elsewhere); }));
    EXPECT_EQ(on_main([&] { return shell.web_view()->address(); }), page_url());
    on_main([&] {
      g_signal_handler_disconnect(shell.content(), handler);
      return 0;
    });

    // Regions without any region hide the page.
    on_main([&] {
      shell.qs_ui_present(kUiRegions, two, 0);
      return 0;
    });
    EXPECT_EQ(on_main([&] { return shell.web_view()->mode(); }), kUiHidden);
    EXPECT_TRUE(test::eventually([&] { return shows(shell, {{50, 45, kPictureColour}}, "web-hidden-again"); }));
    EXPECT_TRUE(core.with("failed").empty());
  });
}

// Files dragged onto the page reach the core as those dropped on the
// picture do, over the whole window and inside the page's regions; drags
// that name no local file (text, a web address) are the page's own.
TEST_F(GtkWebPage, FilesDroppedOnThePageReachTheCoreAndOtherDragsThePage) {
  PageCore core({service_->base_url(), frame_service_->base_url()});
  run(core, [&](GtkWindowShell& shell) {
    start_page(core, shell, kUiWhole);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test::eventually([&] {
      return shows(shell, {{50, 25, kPageColour}, {200, 150, kPageColour}}, "web-drop-whole");
    }));
    auto injector = linux_x11::XTestInjector::open(xvfb_->display());
    ASSERT_TRUE(injector) << injector.error().to_string();
    const auto [ox, oy] = content_origin(shell);
    const auto drag = [&](DragOffer offer, int x, int y) {
      GtkWidget* source = on_main([&] { return drag_source(std::move(offer)); });
      drag_onto(**injector, source, {ox + x, oy + y}, true);
      on_main([&] {
        gtk_widget_destroy(source);
        return 0;
      });
    };
    const std::string origin = service_->base_url() + "/";
    const auto page_dropped = [&] {
      std::vector<std::string> out;
      for (const auto& line : core.with("message " + origin + R"( {"type":"dropped")")) out.push_back(line);
      return out;
    };

    // Over the whole window.
    drag({.uris = {"file:///tmp/one.txt", "file://localhost/tmp/two%20words"}}, 200, 150);
    ASSERT_TRUE(test::eventually([&] { return core.saw("dropped 0 [/tmp/one.txt\n/tmp/two words]"); }))
        << fmt::format("{}", fmt::join(core.events(), " | "));
    // Text goes to the page; so does a list without a local file.
    drag({.text = "some words"}, 200, 150);
    ASSERT_TRUE(test::eventually([&] { return page_dropped().size() == 1; }))
        << fmt::format("{}", fmt::join(core.events(), " | "));
    EXPECT_EQ(page_dropped()[0],
              "message " + origin + R"( {"type":"dropped","text":"some words","uris":"","files":0})");
    drag({.uris = {"https://out.invalid/page"}}, 300, 100);
    ASSERT_TRUE(test::eventually([&] { return page_dropped().size() == 2; }))
        << fmt::format("{}", fmt::join(core.events(), " | "));
    EXPECT_NE(page_dropped()[1].find(R"("uris":"https://out.invalid/page)"), std::string::npos) << page_dropped()[1];

    // Inside a region of the page.
    const NSRect one[] = {{150, 100, 100, 50}};
    on_main([&] {
      shell.qs_ui_present(kUiRegions, one, 1);
      return 0;
    });
    ASSERT_TRUE(test::eventually([&] {
      return shows(shell, {{155, 105, kPageColour}, {50, 45, kPictureColour}}, "web-drop-region");
    }));
    drag({.uris = {"file:///tmp/three"}}, 200, 125);
    ASSERT_TRUE(test::eventually([&] { return core.saw("dropped 0 [/tmp/three]"); }))
        << fmt::format("{}", fmt::join(core.events(), " | "));
    // The page heard of no file drop, and the core of nothing else; the
    // page stayed where it was and still shows in its region, and where
    // the drag's icon passed over the page and the picture both show again.
    EXPECT_EQ(page_dropped().size(), 2u);
    EXPECT_EQ(core.with("dropped").size(), 2u);
    EXPECT_EQ(on_main([&] { return shell.web_view()->address(); }), page_url());
    EXPECT_TRUE(test::eventually([&] {
      return shows(shell,
                   {{155, 105, kPageColour}, {215, 135, kPageColour}, {50, 45, kPictureColour},
                    {300, 120, kPictureColour}, {350, 115, kPictureColour}},
                   "web-drop-after");
    }));
  });
}

TEST_F(GtkWebPage, TheKeyboardGoesToThePageOnlyWhileItShows) {
  PageCore core({service_->base_url()});
  run(core, [&](GtkWindowShell& shell) {
    ASSERT_TRUE(test::eventually([&] { return core.saw("window 400 300"); }));
    on_main([&] {
      shell.qs_ui_focus(true);  // no page yet
      shell.qs_ui_start(page_url().c_str());
      shell.qs_ui_focus(true);  // hidden
      const NSRect one[] = {{0, 0, 100, 50}};
      shell.qs_ui_present(kUiRegions, one, 1);
      shell.qs_ui_focus(true);
      shell.qs_ui_focus(false);
      return 0;
    });
    EXPECT_EQ(core.with("keyboard"),
              (std::vector<std::string>{"keyboard 0", "keyboard 0", "keyboard 1", "keyboard 0"}));
  });
}

// The capture goes with the window (on the main thread), whatever the
// test's body does.
struct CaptureEnds {
  std::unique_ptr<GtkInputCapture>& capture;
  ~CaptureEnds() {
    on_main([&] {
      capture.reset();
      return 0;
    });
  }
};

// While the page holds the keyboard, typed keys reach the page and not the
// core's key handling; with the keyboard back at the stream, the core's.
TEST_F(GtkWebPage, TypedKeysGoToThePageWhileItHoldsTheKeyboard) {
  PageCore core({service_->base_url()});
  QSCallbacks keys;
  keys.context = &core;
  keys.on_key = [](void* c, std::uint16_t code, bool down, std::uint64_t, const char*) {
    static_cast<PageCore*>(c)->add(fmt::format("key {} {}", code, down ? 1 : 0));
  };
  std::unique_ptr<GtkInputCapture> capture;
  run(core, [&](GtkWindowShell& shell) {
    ASSERT_TRUE(test::eventually([&] { return core.saw("window 400 300"); }));
    on_main([&] {
      capture = std::make_unique<GtkInputCapture>(shell, core, keys);
      shell.qs_ui_start(page_url().c_str());
      shell.qs_ui_present(kUiWhole, nullptr, 0);
      shell.qs_ui_focus(true);
      return 0;
    });
    const CaptureEnds ends{capture};
    auto injector = linux_x11::XTestInjector::open(xvfb_->display());
    ASSERT_TRUE(injector) << injector.error().to_string();
    const auto [ox, oy] = content_origin(shell);
    ASSERT_TRUE((*injector)->post_mouse(MouseEvent{.x = ox + 300.0, .y = oy + 250.0}));  // the keyboard's window
    // Typed until the page, once loaded, hears it.
    const std::string typed = "message " + service_->base_url() + R"(/ {"type":"typed","code":"KeyA"})";
    ASSERT_TRUE(test::eventually([&] {
      EXPECT_TRUE((*injector)->key(0, true));
      EXPECT_TRUE((*injector)->key(0, false));
      return core.saw(typed);
    }));
    EXPECT_TRUE(core.with("key ").empty());

    on_main([&] {
      shell.qs_ui_focus(false);
      return 0;
    });
    // B this time: an A of the loop above may still be on its way.
    ASSERT_TRUE((*injector)->key(11, true));
    ASSERT_TRUE((*injector)->key(11, false));
    EXPECT_TRUE(
        test::eventually([&] { return core.with("key 11") == std::vector<std::string>{"key 11 1", "key 11 0"}; }));
    EXPECT_FALSE(core.saw("message " + service_->base_url() + R"(/ {"type":"typed","code":"KeyB"})"));
  });
}

// A page shown over the whole window lets go of a captured pointer, and
// the click that captured it does not capture again once the page goes.
TEST_F(GtkWebPage, APageOverTheWholeWindowLetsGoOfACapturedPointer) {
  PageCore core({service_->base_url()});
  std::unique_ptr<GtkInputCapture> capture;
  run(core, [&](GtkWindowShell& shell) {
    ASSERT_TRUE(test::eventually([&] { return core.saw("window 400 300"); }));
    on_main([&] {
      capture = std::make_unique<GtkInputCapture>(shell, core, QSCallbacks{}, [](const PointerState& s) {
        return s.key_window && !s.ui_blocks && (s.locked || s.right_drag) && !s.mouse_paused;
      });
      shell.qs_set_input(true, false, true);
      shell.qs_ui_start(page_url().c_str());
      return 0;
    });
    const CaptureEnds ends{capture};
    auto injector = linux_x11::XTestInjector::open(xvfb_->display());
    ASSERT_TRUE(injector) << injector.error().to_string();
    const auto [ox, oy] = content_origin(shell);
    for (const auto type : {MouseEventType::LeftDown, MouseEventType::LeftUp})
      ASSERT_TRUE((*injector)->post_mouse(MouseEvent{.type = type, .x = ox + 200.0, .y = oy + 150.0}));
    ASSERT_TRUE(test::eventually([&] { return on_main([&] { return capture->relative(); }); }));
    on_main([&] {
      shell.qs_ui_present(kUiWhole, nullptr, 0);
      return 0;
    });
    EXPECT_FALSE(on_main([&] { return capture->relative(); }));
    on_main([&] {
      shell.qs_ui_present(kUiHidden, nullptr, 0);
      return 0;
    });
    EXPECT_FALSE(on_main([&] { return capture->relative(); }));
  });
}

TEST_F(GtkWebPage, AFailedLoadIsReported) {
  auto closed = local_services::closed_loopback_port();
  ASSERT_TRUE(closed);
  const std::string base = fmt::format("http://127.0.0.1:{}", *closed);
  PageCore core({base});
  run(core, [&](GtkWindowShell& shell) {
    ASSERT_TRUE(test::eventually([&] { return core.saw("window 400 300"); }));
    on_main([&] {
      shell.qs_ui_start((base + "/native-ui").c_str());
      return 0;
    });
    EXPECT_TRUE(test::eventually([&] { return core.with("failed").size() == 1; }));
    EXPECT_TRUE(core.with("message").empty());
  });
}

TEST_F(GtkWebPage, APageThatNeverAnswersFailsOnceAtItsTimeOut) {
  ScriptedReply silent = ScriptedReply::html(200, "");
  silent.silent = true;
  service_->set_reply("GET", "/silent", silent);
  PageCore core({service_->base_url()});
  run(core, [&](GtkWindowShell& shell) {
    ASSERT_TRUE(test::eventually([&] { return core.saw("window 400 300"); }));
    on_main([&] {
      shell.set_ui_load_timeout(std::chrono::milliseconds(200));
      shell.qs_ui_start((service_->base_url() + "/silent").c_str());
      return 0;
    });
    ASSERT_TRUE(test::eventually([&] { return !core.with("failed").empty(); }));
    // The load it stopped is not reported a second time.
    EXPECT_EQ(core.with("failed"), std::vector<std::string>{"failed The request timed out."});
  });
  EXPECT_EQ(core.with("failed").size(), 1u);
}

}  // namespace
}  // namespace qs::platform::linux_impl
