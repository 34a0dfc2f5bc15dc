/*
 * Carries display configuration calls to the fake window server as text lines over a Unix stream
 * socket. Requests go through call(), which sends one line and waits for one line back; the typed
 * methods then parse the words after "ok" and turn other answers into an error, an empty optional
 * or a default. Transactions and virtual displays share ownership of the client, so the connection
 * is still there when their destructors send the closing request.
 */
#include "platform/fake/window_server_client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace qs::platform::fake {
namespace {

// Reads the six fields in the order mode_text writes them, so the two must change together. On
// false, the mode may be partly filled and must not be used.
bool read_mode(std::istream& in, DisplayModeInfo& m) {
  int usable = 1;
  in >> m.id >> m.width >> m.height >> m.pixels >> m.refresh >> usable;
  m.usable = usable != 0;
  return !in.fail();
}

std::string mode_text(const DisplayModeInfo& m) {
  return fmt::format("{} {} {} {} {} {}", m.id, m.width, m.height, m.pixels, m.refresh, m.usable ? 1 : 0);
}

// The words of an answer after its leading "ok"; nullopt for any other answer.
std::optional<std::istringstream> ok_words(const Result<std::string>& answer) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. "ok 5 6" leaves " 5 6" to parse.
  if (!answer || answer->rfind("ok", 0) != 0) return std::nullopt;
  return std::istringstream(answer->substr(2));
}

int code_of(const Result<std::string>& answer) {
  auto in = ok_words(answer);
  // This value stands when the call failed or the answer is not ok; "ok 0" yields 0 and "ok 1001"
  // yields 1001.
  int code = 1000;  // kCGErrorFailure
  if (in) *in >> code;
  return code;
}

class Transaction final : public DisplayTransaction {
 public:
  Transaction(std::shared_ptr<WindowServerClient> client, int tx) : client_(std::move(client)), tx_(tx) {}
  ~Transaction() override { cancel(); }
  int configure_mode(std::uint32_t display, const DisplayModeInfo& mode) override {
    return code_of(client_->call(fmt::format("cfgmode {} {} {}", tx_, display, mode_text(mode))));
  }
  int configure_origin(std::uint32_t display, std::int32_t x, std::int32_t y) override {
    return code_of(client_->call(fmt::format("cfgorigin {} {} {} {}", tx_, display, x, y)));
  }
  int configure_mirror(std::uint32_t display, std::uint32_t of) override {
    return code_of(client_->call(fmt::format("cfgmirror {} {} {}", tx_, display, of)));
  }
  int complete(bool app_only) override {
    // Cleared before the request is sent, so the destructor sends no cancel after a complete, even
    // one that failed.
    open_ = false;
    return code_of(client_->call(fmt::format("complete {} {}", tx_, app_only ? 1 : 0)));
  }
  void cancel() override {
    // The exchange lets one cancel through at most: an explicit cancel followed by destruction
    // sends a single line. The answer is dropped because neither path can report it.
    if (std::exchange(open_, false)) (void)client_->call(fmt::format("cancel {}", tx_));
  }

 private:
  std::shared_ptr<WindowServerClient> client_;
  int tx_;
  bool open_ = true;
};

class VirtualDisplay final : public VirtualDisplayObject {
 public:
  VirtualDisplay(std::shared_ptr<WindowServerClient> client, std::uint32_t id) : client_(std::move(client)), id_(id) {}
  // The display lives as long as this object; destroying it blocks until the server answers or the
  // connection fails.
  ~VirtualDisplay() override { (void)client_->call(fmt::format("release {}", id_)); }
  std::uint32_t id() const override { return id_; }

 private:
  std::shared_ptr<WindowServerClient> client_;
  std::uint32_t id_;
};

}  // namespace

Result<std::shared_ptr<WindowServerClient>> WindowServerClient::connect(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison keeps one byte for the terminating zero, which the zeroed address supplies. On
  // Linux sun_path holds 108 bytes, so the longest path accepted is 107.
  if (socket_path.size() >= sizeof(addr.sun_path)) return fail("window server socket path too long");
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  // Close-on-exec matters because a child process that inherited the socket would keep the
  // connection open, and the server drops this client's displays only when it closes.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("window server: " + errno_text(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("window server " + socket_path + ": " + errno_text(errno));
  }
  // The constructor is private, so make_shared cannot reach it. The object must be owned by a
  // shared_ptr, as begin and create_virtual call shared_from_this.
  return std::shared_ptr<WindowServerClient>(new WindowServerClient(std::move(fd)));
}

Result<std::string> WindowServerClient::call(const std::string& line) {
  // Held across both the send and the read: answers carry no request id, so order alone pairs
  // them. For the same reason a request must not contain a newline of its own.
  std::lock_guard lock(mu_);
  const std::string out = line + "\n";
  std::size_t sent = 0;
  while (sent < out.size()) {
    // A send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return rather than a SIGPIPE that could end the process.
    const ssize_t n = ::send(fd_.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("window server: " + errno_text(errno));
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    // The buffer is searched before reading, since an earlier read may have brought in more than
    // one line. With "ok 1\nok" buffered, "ok 1" is returned and "ok" stays for the next call.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string answer = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return answer;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("window server closed the connection");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<std::vector<std::uint32_t>> WindowServerClient::online_displays(std::uint32_t max) {
  auto answer = call(fmt::format("online {}", max));
  auto in = ok_words(answer);
  // Passes on the server's own line when there is one, otherwise the connection error.
  if (!in) return fail(answer ? *answer : answer.error().to_string());
  std::vector<std::uint32_t> ids;
  std::uint32_t id;
  while (*in >> id) ids.push_back(id);
  return ids;
}

std::uint32_t WindowServerClient::main_display() {
  auto in = ok_words(call("main"));
  // The signature has no room for an error, so a failed request gives 0; mirrors_display and
  // in_mirror_set fall back to 0 and false in the same way.
  std::uint32_t id = 0;
  if (in) *in >> id;
  return id;
}

DisplayOrigin WindowServerClient::origin(std::uint32_t display) {
  auto in = ok_words(call(fmt::format("origin {}", display)));
  DisplayOrigin o;
  if (in) *in >> o.x >> o.y;
  return o;
}

std::uint32_t WindowServerClient::mirrors_display(std::uint32_t display) {
  auto in = ok_words(call(fmt::format("mirrors {}", display)));
  std::uint32_t id = 0;
  if (in) *in >> id;
  return id;
}

bool WindowServerClient::in_mirror_set(std::uint32_t display) {
  auto in = ok_words(call(fmt::format("mirrorset {}", display)));
  int v = 0;
  if (in) *in >> v;
  return v != 0;
}

std::optional<std::vector<DisplayModeInfo>> WindowServerClient::all_modes(std::uint32_t display, bool dup) {
  auto in = ok_words(call(fmt::format("modes {} {}", display, dup ? 1 : 0)));
  if (!in) return std::nullopt;
  std::size_t n = 0;
  *in >> n;
  std::vector<DisplayModeInfo> modes;
  for (std::size_t i = 0; i < n; ++i) {
    DisplayModeInfo m;
    // The answer is a count followed by six words per mode, so "ok 2" needs twelve more. One short
    // entry rejects the whole list, while a count of 0 gives an empty list rather than nullopt.
    if (!read_mode(*in, m)) return std::nullopt;
    modes.push_back(m);
  }
  return modes;
}

std::optional<DisplayModeInfo> WindowServerClient::current_mode(std::uint32_t display) {
  auto in = ok_words(call(fmt::format("current {}", display)));
  DisplayModeInfo m;
  if (!in || !read_mode(*in, m)) return std::nullopt;
  return m;
}

std::unique_ptr<DisplayTransaction> WindowServerClient::begin(int& code) {
  auto answer = call("begin");
  if (auto in = ok_words(answer)) {
    int tx = 0;
    *in >> tx;
    code = 0;
    return std::make_unique<Transaction>(shared_from_this(), tx);
  }
  code = 1000;
  // Skips the four characters of "err ", so "err 1001" gives 1001.
  if (answer && answer->rfind("err ", 0) == 0) code = std::atoi(answer->c_str() + 4);
  // A zero code would read as success beside the null transaction, so "err 0" or an error without
  // a number becomes 1000.
  if (code == 0) code = 1000;
  return nullptr;
}

std::optional<bool> WindowServerClient::screen_locked() {
  auto answer = call("locked");
  // No answer and "ok none" both mean unknown; of the remaining lines, only "ok 1" counts as
  // locked.
  if (!answer || *answer == "ok none") return std::nullopt;
  return *answer == "ok 1";
}

std::unique_ptr<VirtualDisplayObject> WindowServerClient::create_virtual(const VirtualDisplayRequest& r,
                                                                         std::int32_t& status) {
  auto in = ok_words(call(fmt::format("create {} {} {} {} {}", r.width, r.height, r.hidpi ? 1 : 0, r.serial,
                                      r.refresh)));
  // Values 1 to 4 are failure statuses, so display ids must lie outside that range, and starting
  // at 4 makes an answer that is not ok a failure. "ok 3" gives status 3 and no display; "ok 42"
  // gives display 42 with status 42. The 64-bit type holds any 32-bit id, though an id above
  // 2147483647 shows up as a negative status.
  std::int64_t value = 4;
  if (in) *in >> value;
  if (value >= 1 && value <= 4) {
    status = static_cast<std::int32_t>(value);
    return nullptr;
  }
  const auto id = static_cast<std::uint32_t>(value);
  status = static_cast<std::int32_t>(id);  // the id, as CoreGraphics answers it
  return std::make_unique<VirtualDisplay>(shared_from_this(), id);
}

}  // namespace qs::platform::fake
