// quillstone-client without a link, as the home window, under an Xvfb of the
// test's own: the page (the account stand-in's, on its fixed loopback port)
// hears the signed-in account's computer list from the account stand-in; a
// second home window ends with success and brings the first forward (mapped
// again after it was taken off the screen), and of two started together
// exactly one stays; a lock file left behind by an ended process does not
// block; another user cannot reach the first's socket; a session window running at the same time holds no lock; the
// page's sign-in goes through the browser and ends in the computer list; a
// computer clicked in the page opens its session window, for which the home
// window steps aside; SIGTERM and SIGINT end a home window ("window
// closed", exit 0).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "base/files.h"
#include "base/http_client.h"
#include "base/process.h"
#include "platform/linux/file_credential_store.h"
#include "platform/linux/home_instance.h"
#include "platform/linux/user_socket.h"
#include "platform/linux/xtest_injector.h"
#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/run_program.h"
#include "tests/support/screenshot.h"
#include "tests/support/stub_tools.h"
#include "tests/support/temp_folder.h"
#include "tests/support/unprivileged.h"
#include "tests/support/xvfb.h"
#include "protocol/json/write.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/app_account.h"
#include "tools/local-services/native_ui_page.h"
#include "viewer/app/account.h"

namespace qs::process_test {
namespace {

using namespace std::chrono_literals;
using test::eventually;

std::string text_in(const std::string& path) {
  auto text = read_whole_file(path);
  return text ? *text : std::string();
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// How much of the window's default area (1280 × 720 at the screen's top
// left) is near white, the stand-in page's background; the screenshot is
// kept under `keep_as` when screenshots are kept.
double white_share(const std::string& display, const char* keep_as = nullptr) {
  auto shot = test::screenshot(display);
  if (!shot || !shot->lock()) return 0;
  std::size_t white = 0, all = 0;
  for (int y = 0; y < 720; y += 4) {
    for (int x = 0; x < 1280; x += 4) {
      const auto p = test::pixel(*shot, x, y);
      ++all;
      if (p.r > 224 && p.g > 224 && p.b > 224) ++white;
    }
  }
  if (keep_as) test::keep_screenshot(*shot, keep_as);
  shot->unlock();
  return static_cast<double>(white) / static_cast<double>(all);
}

// The top-level windows of a name ("Quillstone" unless told) on an X
// display, whether each is mapped, and the process that made it; `unmap`
// takes one off the screen (as a user's hiding would).
class QuillstoneWindows {
 public:
  explicit QuillstoneWindows(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {}
  ~QuillstoneWindows() { xcb_disconnect(conn_); }

  std::vector<xcb_window_t> find(std::string_view wanted = "Quillstone") {
    std::vector<xcb_window_t> out;
    if (xcb_connection_has_error(conn_)) return out;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, screen->root), nullptr);
    if (!tree) return out;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      auto* name = xcb_get_property_reply(
          conn_, xcb_get_property(conn_, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
      if (!name) continue;
      const std::string text(static_cast<const char*>(xcb_get_property_value(name)),
                             static_cast<std::size_t>(xcb_get_property_value_length(name)));
      std::free(name);
      if (text == wanted) out.push_back(children[i]);
    }
    std::free(tree);
    return out;
  }
  bool mapped(xcb_window_t window) {
    auto* a = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr);
    const bool on = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    return on;
  }
  // Those of them mapped; only those `pid` made when it is given.
  std::size_t mapped_count(std::string_view name = "Quillstone", std::optional<pid_t> pid = std::nullopt) {
    std::size_t n = 0;
    for (xcb_window_t w : find(name)) n += mapped(w) && (!pid || pid_of(w) == pid) ? 1 : 0;
    return n;
  }
  // The process id the window's toolkit wrote on it (_NET_WM_PID).
  std::optional<pid_t> pid_of(xcb_window_t window) {
    auto* atom = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, 11, "_NET_WM_PID"), nullptr);
    if (!atom) return std::nullopt;
    const xcb_atom_t name = atom->atom;
    std::free(atom);
    auto* value =
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, window, name, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    std::optional<pid_t> pid;
    if (value && xcb_get_property_value_length(value) == 4)
      pid = static_cast<pid_t>(*static_cast<const std::uint32_t*>(xcb_get_property_value(value)));
    std::free(value);
    return pid;
  }
  void unmap(xcb_window_t window) {
    xcb_unmap_window(conn_, window);
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // a round trip
  }

 private:
  xcb_connection_t* conn_;
};

// A viewer process the test started; killed at the end unless it ended.
struct Viewer {
  Child child;
  std::string home;
  std::string out_path;
  ~Viewer() {
    if (!child.reaped()) (void)child.signal(SIGKILL);
  }
  std::string output() const { return text_in(out_path); }
  std::string log() const { return text_in(home + "/Library/Logs/Quillstone/client.log"); }
  std::string said() const { return output() + log(); }
  // The exit status once it ended (none while it runs).
  std::optional<ExitStatus> ended() {
    auto r = child.try_wait();
    if (r && *r) return **r;
    return std::nullopt;
  }
};

// The account's one computer (device ids are UUIDs).
constexpr std::string_view kStudioId = "0b7e8a52-3c1d-4e2f-9a6b-5d4c3b2a1f00";

constexpr const char* kHomeDrawing = R"html(<style>
body { background: #fff; color: #123; font: 32px sans-serif; margin: 40px; }
#computers { position: fixed; left: 0; top: 200px; width: 100%; margin: 0; padding: 0; }
#computers li { list-style: none; height: 200px; padding-left: 40px; }
</style>
<h1>Your computers</h1><ul id="computers"></ul>
<script>
const heard = window.__quillstoneReceive;
window.__quillstoneReceive = (message) => {
  heard(message);
  const m = typeof message === 'string' ? JSON.parse(message) : message;
  const home = m && (m.type === 'home' ? m.home : m.type === 'init' ? m.home : null);
  if (!home || !home.computers) return;
  const list = document.getElementById('computers');
  list.textContent = '';
  for (const c of home.computers) {
    const item = document.createElement('li');
    item.textContent = c.name;
    // A click opens the computer's session window.
    item.onclick = () => handler.postMessage(
        JSON.stringify({type: 'action', action: {name: 'connect', device: c.id}}));
    list.appendChild(item);
  }
};
</script>
)html";

class HomeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = local_services::AccountService::start();
    ASSERT_TRUE(service) << service.error().to_string();
    account_ = std::move(*service);
    app_ = std::make_unique<local_services::AppAccount>(*account_);
    local_services::AppComputer pc;
    pc.id = std::string(kStudioId);
    pc.name = "Studio Mac";
    app_->add_computer(pc);
    auto page_service = local_services::AccountService::start(local_services::kNativeUiPort);
    ASSERT_TRUE(page_service) << page_service.error().to_string();
    page_service_ = std::move(*page_service);
    page_ = local_services::NativeUiPage::install(*page_service_);
    // The stand-in page, drawn: a white sheet listing the computers of the
    // last "home" message it received, as a home page would; a click on
    // one connects to it.
    std::string html = local_services::NativeUiPage::page_html(std::nullopt);
    html.insert(html.rfind("</body>"), kHomeDrawing);
    page_service_->set_reply("GET", "/native-ui", local_services::ScriptedReply::html(200, html));
    ASSERT_TRUE(create_folders(runtime_dir(), 0700));
  }

  std::string data_dir() const { return shared_.path("data"); }
  std::string runtime_dir() const { return shared_.path("run"); }
  std::string lock_path() const { return data_dir() + "/Quillstone/viewer-home.lock"; }
  std::string socket_path() const {
    return runtime_dir() + "/quillstone-viewer-home-" + std::to_string(::getuid());
  }

  // Signs the viewer of `home` in: the account stand-in's token in the
  // program's credential store there.
  void sign_in(const std::string& home) {
    platform::linux_impl::FileCredentialStore store(home + "/.local/share/quillstone/credentials");
    auto item = store.item(viewer::account::kCredentialService, viewer::account::kCredentialAccount);
    ASSERT_TRUE(item) << item.error().to_string();
    ASSERT_TRUE((*item)->write(app_->issue_token()));
  }

  // The viewer with `args`, its own home folder (the log's place) and the
  // shared places of the home lock and its socket.
  std::unique_ptr<Viewer> start(const std::string& display, std::vector<std::string> args = {},
                                std::optional<std::string> input = std::nullopt) {
    auto v = std::make_unique<Viewer>();
    homes_.emplace_back();
    v->home = homes_.back().root();
    v->out_path = v->home + "/client.out";
    SpawnOptions o;
    o.argv = {QS_CLIENT_PROGRAM};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.search_path = false;
    o.env = environment_with({{"HOME", v->home},
                              {"NO_COLOR", "1"},
                              {"NO_AT_BRIDGE", "1"},  // no accessibility bus under Xvfb
                              {"PULSE_SERVER", "unix:" + v->home + "/no-sound-server"},
                              {"QUILLSTONE_DISABLE_PORT_MAPPING", "1"},
                              {"QUILLSTONE_API", account_->base_url()},
                              {"XDG_DATA_HOME", data_dir()},
                              {"XDG_RUNTIME_DIR", runtime_dir()},
                              {"DISPLAY", display}});
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return v;
    if (input) (void)!::write(in[1], input->data(), input->size());
    ::close(in[1]);
    const int out = ::open(v->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    o.fds = {{0, in[0]}, {1, out}, {2, out}};
    auto child = spawn(o);
    ::close(in[0]);
    ::close(out);
    EXPECT_TRUE(child) << child.error().to_string();
    if (child) v->child = std::move(*child);
    return v;
  }

  // The page's messages of this "type" that satisfy `fits`.
  std::size_t received(std::string_view type, const std::function<bool(const protocol::JsonValue&)>& fits = {}) {
    std::size_t n = 0;
    for (const auto& text : page_->received()) {
      auto json = protocol::JsonValue::parse(text, nullptr, false);
      if (json.is_discarded() || !json.is_object() || json.value("type", std::string()) != type) continue;
      if (!fits || fits(json)) ++n;
    }
    return n;
  }
  std::string all_received() const {
    std::string out;
    for (const auto& text : page_->received()) out += text.substr(0, 400) + "\n";
    return out;
  }

  // Ends a viewer with a signal (SIGTERM or SIGINT): it must end with
  // success and "window closed".
  void terminate(Viewer& v, int sig = SIGTERM) {
    ASSERT_TRUE(v.child.signal(sig));
    std::optional<ExitStatus> status;
    ASSERT_TRUE(eventually([&] { return (status = v.ended()).has_value(); }, 60s)) << v.said();
    EXPECT_TRUE(status->success()) << v.said();
    EXPECT_NE(v.log().find("window closed"), std::string::npos) << v.log();
  }

  TempFolder shared_;
  std::list<TempFolder> homes_;
  std::unique_ptr<local_services::AccountService> account_;
  std::unique_ptr<local_services::AppAccount> app_;
  std::unique_ptr<local_services::AccountService> page_service_;
  std::shared_ptr<local_services::NativeUiPage> page_;
};

// Whether a "home" message lists the computer "Studio Mac".
bool lists_studio(const protocol::JsonValue& j) {
  const auto home = j.find("home");
  if (home == j.end() || !home->is_object()) return false;
  const auto computers = home->find("computers");
  if (computers == home->end() || !computers->is_array()) return false;
  return std::any_of(computers->begin(), computers->end(),
                     [](const auto& c) { return c.is_object() && c.value("name", std::string()) == "Studio Mac"; });
}

TEST_F(HomeProgram, ASecondHomeWindowEndsAndBringsTheFirstForward) {
  test::Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << x.why();
  // What a crashed home window leaves: its lock file (no lock on it any
  // more) and its socket, on which nobody listens.
  ASSERT_TRUE(create_folders(data_dir() + "/Quillstone", 0700));
  ASSERT_TRUE(write_private_file(lock_path(), ""));
  ASSERT_TRUE(platform::linux_impl::listen_at(socket_path()));  // closed at once, left on disk

  // The page says it is ready and covers the whole window.
  page_->queue(R"({"type":"ready","v":1,"page":"home"})");
  page_->queue(R"({"type":"layout","layout":{"modal":true}})");
  auto first = start(x.display());
  sign_in(first->home);
  // The page is up and hears the account's computer list.
  ASSERT_TRUE(eventually([&] { return received("init") > 0 && received("home", lists_studio) > 0; }, 60s))
      << all_received() << first->said();
  QuillstoneWindows windows(x.display());
  ASSERT_TRUE(eventually([&] { return windows.mapped_count() == 1; })) << first->said();
  double white = 0;
  EXPECT_TRUE(eventually([&] { return (white = white_share(x.display())) > 0.8; }, 60s))
      << "white " << white << "\n" << first->said();

  // Taken off the screen; a second home window brings it back and ends.
  for (xcb_window_t w : windows.find()) windows.unmap(w);
  ASSERT_TRUE(eventually([&] { return windows.mapped_count() == 0 && white_share(x.display()) < 0.05; }));
  auto second = start(x.display());
  std::optional<ExitStatus> status;
  ASSERT_TRUE(eventually([&] { return (status = second->ended()).has_value(); }, 60s)) << second->said();
  EXPECT_TRUE(status->success()) << second->said();
  EXPECT_NE(second->log().find("another one runs and was asked to come forward"), std::string::npos)
      << second->said();
  EXPECT_TRUE(eventually([&] { return count_of(first->log(), "home window: asked to come forward") == 1; }))
      << first->said();
  EXPECT_TRUE(eventually([&] { return windows.mapped_count() == 1 && white_share(x.display(), "home_window") > 0.8; }, 60s))
      << first->said();
  EXPECT_EQ(first->ended(), std::nullopt) << first->said();

  terminate(*first);
  EXPECT_EQ(windows.mapped_count(), 0u);
}

// Two home windows started at the same moment: exactly one stays and comes
// forward once (also when the other's request came before its window was
// built); the other ends with success and makes no window.
TEST_F(HomeProgram, TwoHomeWindowsStartedTogetherLeaveOne) {
  test::Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << x.why();
  auto a = start(x.display());
  auto b = start(x.display());
  std::optional<ExitStatus> a_end, b_end;
  ASSERT_TRUE(eventually([&] {
    if (!a_end) a_end = a->ended();
    if (!b_end) b_end = b->ended();
    return a_end.has_value() != b_end.has_value();
  })) << a->said() << b->said();
  Viewer& stays = a_end ? *b : *a;
  Viewer& left = a_end ? *a : *b;
  EXPECT_TRUE((a_end ? *a_end : *b_end).success()) << left.said();
  EXPECT_NE(left.log().find("another one runs and was asked to come forward"), std::string::npos) << left.said();
  EXPECT_TRUE(eventually([&] { return count_of(stays.log(), "home window: asked to come forward") == 1; }))
      << stays.said();
  QuillstoneWindows windows(x.display());
  EXPECT_TRUE(eventually([&] { return windows.mapped_count() == 1 && windows.find().size() == 1; })) << stays.said();
  EXPECT_EQ(stays.ended(), std::nullopt) << stays.said();
  terminate(stays);
}

// Signing in from the home window: the page's signIn opens the account
// service's sign-in page in the browser (a recording stand-in of
// xdg-open), the browser's callback link reaches the program, and the home
// window's wait sees the sign-in and lists the account's computers.
TEST_F(HomeProgram, SigningInFromThePageListsTheComputers) {
  test::Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << x.why();
  TempFolder tools;
  EnvGuard env;
  StubTools stubs(tools, env);
  stubs.add("xdg-open", "exit 0");
  page_->queue(R"({"type":"ready","v":1,"page":"home"})");
  auto home = start(x.display());
  // Signed out: the page hears no account.
  const auto signed_out = [](const protocol::JsonValue& j) {
    return j["home"]["loaded"] == true && j["home"]["account"].is_null();
  };
  ASSERT_TRUE(eventually([&] { return received("home", signed_out) > 0; }, 60s)) << all_received() << home->said();

  page_->queue(R"({"type":"action","action":{"name":"signIn"}})");
  std::string page;
  ASSERT_TRUE(eventually([&] {
    for (const auto& call : stubs.calls())
      if (call.size() == 2 && call[0] == "xdg-open") page = call[1];
    return !page.empty();
  }, 60s)) << home->said();
  EXPECT_TRUE(eventually([&] {
    return received("home", [](const auto& j) { return j["home"]["signingIn"] == true; }) > 0;
  })) << all_received();

  // The browser follows the sign-in page to the callback link, which the
  // system hands to the program.
  auto http = http::Client::create({});
  ASSERT_TRUE(http);
  http::Request request;
  request.url = page;
  auto reply = http->send(request);
  ASSERT_TRUE(reply) << reply.error().to_string();
  ASSERT_TRUE(reply->body.starts_with("quillstone://signed-in?")) << reply->body;
  const ProgramResult done = run_program(QS_CLIENT_PROGRAM, {"--link-stdin"},
                                         {{"HOME", home->home},
                                          {"NO_COLOR", "1"},
                                          {"QUILLSTONE_API", account_->base_url()},
                                          {"DISPLAY", std::nullopt}},
                                         reply->body + "\n");
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_TRUE(eventually([&] { return received("home", lists_studio) > 0; }, 60s)) << all_received() << home->said();
  terminate(*home);
}

// A click on a computer in the page opens its session window as a process
// of its own; once it is up the home window steps aside (hidden), and it comes
// back when the session window ends.
TEST_F(HomeProgram, TheHomeWindowStepsAsideForTheSessionWindowItOpens) {
  test::Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << x.why();
  page_->queue(R"({"type":"ready","v":1,"page":"home"})");
  page_->queue(R"({"type":"layout","layout":{"modal":true}})");
  auto home = start(x.display());
  sign_in(home->home);
  ASSERT_TRUE(eventually([&] { return received("home", lists_studio) > 0; }, 60s)) << all_received() << home->said();
  QuillstoneWindows windows(x.display());
  ASSERT_TRUE(eventually([&] { return windows.mapped_count() == 1; })) << home->said();

  // A click on the computer in the page (its row is 200 pixels from the
  // top of the window, which sits 40 pixels down the 1280 x 800 screen).
  // The grant's realtime address is a closed loopback port: the session
  // cannot start, its window stays (with its connection-failed sheet, also
  // "Quillstone", which is not the home window's).
  ASSERT_TRUE(eventually([&] { return home->log().find("session interface covers the window") != std::string::npos; }))
      << home->said();
  auto pointer = platform::linux_x11::XTestInjector::open(x.display());
  ASSERT_TRUE(pointer) << pointer.error().to_string();
  for (auto type : {platform::MouseEventType::Moved, platform::MouseEventType::LeftDown,
                    platform::MouseEventType::LeftUp})
    ASSERT_TRUE((*pointer)->post_mouse(platform::MouseEvent{.type = type, .x = 640, .y = 40 + 300}));
  const pid_t home_pid = home->child.pid();
  ASSERT_TRUE(eventually(
      [&] { return windows.mapped_count("Studio Mac") == 1 && windows.mapped_count("Quillstone", home_pid) == 0; },
      60s))
      << all_received() << home->said();
  const auto session = windows.find("Studio Mac");
  ASSERT_EQ(session.size(), 1u);
  const auto pid = windows.pid_of(session.front());
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  EXPECT_TRUE(eventually(
      [&] { return windows.mapped_count("Quillstone", home_pid) == 1 && windows.find("Studio Mac").empty(); }, 60s))
      << home->said();
  EXPECT_EQ(home->ended(), std::nullopt) << home->said();
  terminate(*home);
}

// Another user cannot reach the home window's socket: its connection is
// refused, and only this user's own request brings the window forward.
TEST_F(HomeProgram, AnotherUserCannotBringTheHomeWindowForward) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to speak as another user";
  test::Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << x.why();
  auto first = start(x.display());
  ASSERT_TRUE(eventually([&] { return first->log().find("home window: no session link") != std::string::npos; }, 60s))
      << first->said();
  TempFolder theirs;
  const std::string path = socket_path();
  const auto outcome = test::unprivileged(theirs.root(), [&]() -> std::string {
    auto fd = platform::linux_impl::connect_to(path);
    if (!fd) return "";
    (void)!::write(fd->get(), "show", 4);
    return "another user reached the home window's socket";
  });
  if (!outcome) GTEST_SKIP() << "could not become another user";
  EXPECT_EQ(*outcome, "");
  ASSERT_TRUE(platform::linux_impl::post_home_show(path));
  EXPECT_TRUE(eventually([&] { return count_of(first->log(), "home window: asked to come forward") == 1; }))
      << first->said();
  EXPECT_EQ(count_of(first->log(), "home window: asked to come forward"), 1u);
  terminate(*first);
}

// A session window takes no home lock: with one running, the lock is free
// and a home window starts beside it.
TEST_F(HomeProgram, ASessionWindowHoldsNoHomeLock) {
  test::Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << x.why();
  // A link whose realtime service is a closed loopback port: the session
  // cannot start, the window stays.
  auto session = start(x.display(), {"--home-grant-stdin"},
                       "quillstone://connect?device=d&session=s&ticket=t&key=k&rt=http://127.0.0.1:9/&anon=a\n");
  ASSERT_TRUE(eventually([&] { return session->log().find("session interface: ") != std::string::npos; }, 60s))
      << session->said();
  if (::access(lock_path().c_str(), F_OK) == 0) {
    UniqueFd lock(::open(lock_path().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(lock);
    EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0) << "the session window holds the home lock";
  }
  auto home = start(x.display());
  EXPECT_TRUE(eventually([&] { return home->log().find("home window: no session link") != std::string::npos; }, 60s))
      << home->said();
  EXPECT_EQ(session->ended(), std::nullopt) << session->said();
  terminate(*home, SIGINT);
  terminate(*session);
}

}  // namespace
}  // namespace qs::process_test
