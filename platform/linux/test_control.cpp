/*
 * Answers one-line text requests on a Unix socket and holds the matching client. On the serving
 * side the received bytes are parsed strictly, and only a request that parses reaches the handler;
 * otherwise the parser's reason becomes the answer. The client writes its request, closes its
 * sending side and collects the answer until the connection ends.
 */
#include "platform/linux/test_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"

namespace qs::platform::linux_impl {
namespace {

// An answer longer than this is not read whole by the client.
constexpr std::size_t kControlAnswerLimit = 1 << 20;

bool verb_char(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

}  // namespace

Result<ControlRequest> read_control_request(std::string_view bytes) {
  if (bytes.size() > kControlRequestLimit) return fail("the request is too long");
  if (bytes.empty() || bytes.back() != '\n') return fail("the request does not end with a line feed");
  bytes.remove_suffix(1);
  // The closing line feed is already off, so a second one is caught here as a control character.
  // The cast keeps bytes above 0x7f, as in UTF-8 text, from counting as negative and being
  // refused.
  for (char c : bytes)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("the request holds a control character");
  // Only the first space divides: "press ok now" gives the verb "press" and the argument "ok now".
  // Without a space the whole line is the verb, and a space with nothing after it is refused
  // below.
  const auto space = bytes.find(' ');
  ControlRequest request;
  request.verb = std::string(bytes.substr(0, space));
  if (space != std::string_view::npos) request.argument = std::string(bytes.substr(space + 1));
  if (request.verb.empty()) return fail("the request has no verb");
  if (space != std::string_view::npos && request.argument.empty()) return fail("the request's argument is empty");
  for (char c : request.verb)
    if (!verb_char(c)) return fail(fmt::format("unknown verb \"{}\"", request.verb));
  return request;
}

// Checks nothing: a request with a bad verb or a line break is written as it is and refused by the
// reader.
std::string control_request_text(const ControlRequest& request) {
  return request.argument.empty() ? request.verb + "\n" : request.verb + " " + request.argument + "\n";
}

TestControl::TestControl(std::string path, std::unique_ptr<UserSocketServer> server)
    : path_(std::move(path)), server_(std::move(server)) {}

TestControl::~TestControl() {
  // The server goes first, so that nothing is being served any more when its path is removed.
  server_.reset();
  ::unlink(path_.c_str());
}

Result<std::unique_ptr<TestControl>> TestControl::open(const std::string& path, Handler handler) {
  // The socket file replaces whatever is at its path: only in our own
  // private folder.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path, so the current folder is checked instead.
  QS_TRY(private_folder(folder.empty() ? "." : folder, false));
  auto listener = QS_TRY(listen_at(path));
  // One byte more than the longest valid request, 4096 + 1, so a request of full size stays below
  // the server's own limit.
  auto server = UserSocketServer::answering(
      std::move(listener), kControlRequestLimit + 1, [handler = std::move(handler)](std::string bytes, bool whole) {
        if (!whole) return std::string("error: the request is too long or was cut short\n");
        auto request = read_control_request(bytes);
        if (!request) return "error: " + request.error().to_string() + "\n";
        return handler(*request);
      });
  return std::unique_ptr<TestControl>(new TestControl(path, std::move(server)));
}

Result<std::unique_ptr<TestControl>> TestControl::from_environment(const char* variable, Handler handler) {
  const char* path = std::getenv(variable);
  // An unset variable gives a null pointer in a successful result, which callers must tell from an
  // error.
  if (!path || !*path) return std::unique_ptr<TestControl>();
  return open(path, std::move(handler));
}

Result<std::string> ask_test_control(const std::string& path, const ControlRequest& request,
                                     std::chrono::milliseconds patience) {
  auto fd = QS_TRY(connect_to(path));
  QS_TRY(write_all(fd.get(), control_request_text(request)));
  // Ends only the sending direction: the server learns that the request is complete while the
  // answer can still be read.
  if (::shutdown(fd.get(), SHUT_WR) != 0) return fail(fmt::format("{}: {}", path, errno_text(errno)));
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(patience.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return fail(fmt::format("{}: no answer", path));
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("{}: {}", path, errno_text(errno)));
    // The end of the stream is the only mark that the answer is complete; an empty answer is
    // therefore a valid one.
    if (n == 0) return answer;
    answer.append(buf, static_cast<std::size_t>(n));
    // Checked after appending, so exactly 1048576 bytes still pass and one more fails.
    if (answer.size() > kControlAnswerLimit) return fail(fmt::format("{}: the answer is too long", path));
  }
}

}  // namespace qs::platform::linux_impl
