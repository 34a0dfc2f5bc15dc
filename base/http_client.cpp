/*
 * Runs HTTP requests over libcurl and turns its result codes and callbacks into a reply held in
 * memory or a body handed over in pieces. Both paths go in the same order: method and headers are
 * checked, the address is parsed and its scheme judged, the header list is built, the shared
 * options and then the path's own are set, and the blocking transfer runs. The callbacks reach
 * their state through a plain pointer to a local struct, which must outlive the transfer. Failing
 * before a reply head is an error; failing later is kept beside the reply as a body error.
 */
#include "base/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "base/ascii.h"

namespace qs::http {
namespace {

// libcurl's process-wide set-up, done once.
Result<void> global_init() {
  // The result code is kept next to the flag, so a failed set-up is not tried again: later callers
  // get the same error. Threads arriving during the first call wait for it to finish.
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return fail(std::string("cannot set up the HTTP library: ") + curl_easy_strerror(rc));
  return {};
}

// The deleters let `unique_ptr` own libcurl's C objects, so the early error returns below release
// whatever was already built.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// Owns a string that libcurl allocated, which must go back through `curl_free`. A null pointer is
// fine there, as when the call that should have filled it failed. Two copies would free the same
// string twice, so pass it by reference.
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// The argument is an `unsigned char` because `std::isalnum` is undefined for negative values,
// which a plain `char` above 0x7F can be.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// The length 3 is spelled out because a view made from the bare literal would end at its NUL and
// so not search for that byte.
bool is_safe_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The parsed handle is kept and later given to the transfer itself, so the address that was
// checked and the address that is used come from one parse.
struct ParsedUrl {
  std::unique_ptr<CURLU, UrlDeleter> handle;
  bool loopback = false;
};

Result<ParsedUrl> parse_url(std::string_view url) {
  ParsedUrl out;
  out.handle.reset(curl_url());
  if (!out.handle) return fail("cannot set up the HTTP library");
  std::string text(url);
  // Looking for bytes up to 0x20 also finds an embedded NUL, which would otherwise cut the text
  // short at `c_str()` and leave its tail unchecked. Flags of 0 make libcurl refuse an address
  // without a scheme instead of guessing one.
  const bool control_or_blank = std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
  if (control_or_blank || curl_url_set(out.handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return fail("the address is not a valid URL");
  CurlString scheme, host;
  if (curl_url_get(out.handle.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(out.handle.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK)
    return fail("the address is not a valid URL");
  std::string_view s(scheme.p);
  // Worked out before the scheme is judged because https needs it too: `set_common` turns the
  // proxy off for loopback under either scheme.
  out.loopback = is_loopback_host(host.p);
  if (ascii_iequal(s, "https")) return out;
  if (ascii_iequal(s, "http")) {
    if (out.loopback) return out;
    return fail("plain http is allowed only to a loopback address; use https");
  }
  return fail("the address must use https");
}

// Collects the body for `send`. `body.size()` never exceeds `cap`, which `on_body` relies on for
// its subtraction.
struct Transfer {
  std::string body;
  std::size_t cap = 0;
  bool over_cap = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Compares with the room left rather than adding, so the sum cannot overflow. With a cap of 10
  // and 8 bytes held, a piece of 2 is taken and a piece of 3 is refused whole.
  if (n > t->cap - t->body.size()) {
    t->over_cap = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->body.append(data, n);
  return n;
}

// The header list of a request: the user agent, the caller's headers and an
// empty `Expect` (no 100-continue round trip).
Result<std::unique_ptr<curl_slist, ListDeleter>> header_list(const std::string& user_agent,
                                                             const std::vector<Header>& extra) {
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add = [&](const std::string& line) -> bool {
    // `curl_slist_append` returns the head of the list, the same pointer as before once the list
    // is not empty. The old pointer must therefore be released before `reset`, which would
    // otherwise free the list it is about to own. On failure the old list is untouched and still
    // owned.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  if (!user_agent.empty() && !add("user-agent: " + user_agent)) return fail("out of memory");
  for (const auto& hd : extra)
    if (!add(hd.name + ": " + hd.value)) return fail("out of memory");
  // A name with nothing after its colon tells libcurl to leave out the header it would add by
  // itself.
  if (!add("Expect:")) return fail("out of memory");
  return headers;
}

// Runs before any address or handle is touched. The name is tested first, so the error for a bad
// value can quote it without carrying a line break.
Result<void> check_request(const Request& request) {
  if (!is_token(request.method)) return fail("the request method is not valid");
  for (const auto& h : request.headers) {
    if (!is_token(h.name)) return fail("a request header name is not valid");
    if (!is_safe_value(h.value)) return fail("the value of request header `" + h.name + "` holds a line break");
  }
  return {};
}

long at_least_1ms(std::chrono::milliseconds d) {
  // libcurl reads 0 as "no time-out"; the shortest time-out is 1 ms.
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(d.count(), 1));
}

// The state of one streamed GET, shared with libcurl's callbacks.
struct Stream {
  using Clock = std::chrono::steady_clock;
  // The limits and both functions are borrowed from the arguments of `Client::stream`, which stay
  // alive until the transfer returns.
  const StreamLimits* limits = nullptr;
  const std::function<bool(const StreamHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_piece = nullptr;
  Clock::time_point started;
  Clock::time_point last_piece;
  StreamHead head;
  bool head_done = false;
  bool stopped = false;
  bool head_late = false;
  bool piece_late = false;

  // Two clocks in turn: until the head is complete the time since `started` counts, afterwards the
  // time since the last piece. The flag it sets tells `stream` which limit ended the transfer,
  // since libcurl itself reports only that a callback aborted it.
  bool past_limits() {
    const auto now = Clock::now();
    if (!head_done) {
      head_late = now - started > limits->head_timeout;
      return head_late;
    }
    piece_late = now - last_piece > limits->piece_timeout;
    return piece_late;
  }
};

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

// libcurl calls this once per header line, line ending included. Returning anything but `n` aborts
// the transfer.
size_t on_stream_header(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<Stream*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new head (after an interim 1xx one): start over.
    st->head = StreamHead{};
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long status = 0;
      // Reads at most three digits after the first blank: "HTTP/1.1 204 No Content" goes 2, 20,
      // 204. Without a digit there the status stays 0.
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
      st->head.status = status;
    }
    return n;
  }
  if (trim_ows(line).empty()) {
    if (st->head.status < 200) return n;  // the end of an interim head
    // Marked done before the caller is asked, so that a refused head still counts as a reply in
    // `stream`. The piece clock starts here as well, otherwise the first piece would be measured
    // from the epoch of the clock.
    st->head_done = true;
    st->last_piece = Stream::Clock::now();
    if (!(*st->on_head)(st->head)) {
      st->stopped = true;
      return 0;
    }
    return n;
  }
  // Names are compared without regard to case, and the first Location wins when several are sent.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && ascii_iequal(line.substr(0, colon), "location") && !st->head.location)
    st->head.location = std::string(trim_ows(line.substr(colon + 1)));
  return n;
}

size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<Stream*>(user);
  const size_t n = size * count;
  if (n == 0) return 0;
  st->last_piece = Stream::Clock::now();
  if (!(*st->on_piece)(std::string_view(data, n))) {
    st->stopped = true;
    return 0;
  }
  return n;
}

// libcurl calls this about once a second even when no data moves, so a silent peer is noticed,
// though a limit may be overrun by about that long. A non-zero return aborts the transfer.
int on_stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<Stream*>(user);
  return st->past_limits() ? 1 : 0;
}

// The settings every request shares: the checked address, http(s) only, no
// redirects followed, no signals, the header list, the error text, and no
// proxy from the environment for loopback traffic. False when one is refused.
bool set_common(CURL* h, const ParsedUrl& url, curl_slist* headers, char* error_text) {
  bool ok = true;
  // Once an option is refused, `ok` stays false and the remaining ones are skipped.
  // `curl_easy_setopt` is variadic and converts nothing, so numbers must be passed as `long` or
  // `curl_off_t`, hence the `0L` and the casts.
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK; };
  set(CURLOPT_CURLU, url.handle.get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_ERRORBUFFER, error_text);
  if (url.loopback) set(CURLOPT_NOPROXY, "*");
  return ok;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (ascii_iequal(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Result<void> check_url(std::string_view url) {
  // Needed here because an address may be checked before any `Client` exists.
  QS_TRY(global_init());
  QS_TRY(parse_url(url));
  return {};
}

Result<std::string_view> Reply::whole_body() const {
  if (body_error) return fail(*body_error);
  // The view points into this reply and is valid only while the reply lives and its body is
  // unchanged.
  return std::string_view(body);
}

Result<Client> Client::create(ClientOptions options) {
  QS_TRY(global_init());
  if (!is_safe_value(options.user_agent)) return fail("the user agent holds a line break");
  // A trial handle, dropped at once, so that a library unable to make one is reported here and not
  // first at a request.
  std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
  if (!probe) return fail("cannot set up the HTTP library");
  return Client(std::move(options));
}

Result<Reply> Client::send(const Request& request) const {
  QS_TRY(check_request(request));
  auto url = QS_TRY(parse_url(request.url));
  auto headers = QS_TRY(header_list(options_.user_agent, request.headers));

  Transfer transfer;
  transfer.cap = options_.max_body;
  char error_text[CURL_ERROR_SIZE] = {};

  // Declared after the header list, the address and the buffers, so it is cleaned up first.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("cannot set up the HTTP library");
  CURL* h = easy.get();

  const long timeout_ms = at_least_1ms(options_.timeout);
  bool ok = set_common(h, url, headers.get(), error_text);
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK; };
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body));
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!ok) return fail("cannot set up the HTTP request");

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  auto describe = [&](CURLcode code) {
    std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    return text;
  };
  // No status means no reply, even if libcurl reported success; a receive error then stands in for
  // the text.
  if (status == 0) {
    if (rc == CURLE_OPERATION_TIMEDOUT) return fail("no reply: the request timed out");
    return fail("no reply: " + describe(rc == CURLE_OK ? CURLE_RECV_ERROR : rc));
  }

  Reply reply;
  reply.status = status;
  if (rc == CURLE_OK) {
    reply.body = std::move(transfer.body);
  } else if (transfer.over_cap || rc == CURLE_FILESIZE_EXCEEDED) {
    reply.body_error = Error("the reply body is longer than " + std::to_string(options_.max_body) + " bytes");
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    reply.body_error = Error("the reply body did not arrive in time");
  } else {
    reply.body_error = Error("the reply body was cut short: " + describe(rc));
  }
  return reply;
}

Result<StreamOutcome> Client::stream(const Request& request, const StreamLimits& limits,
                                     const std::function<bool(const StreamHead&)>& on_head,
                                     const std::function<bool(std::string_view)>& on_piece) const {
  if (request.method != "GET") return fail("only GET requests are streamed");
  QS_TRY(check_request(request));
  auto url = QS_TRY(parse_url(request.url));
  auto headers = QS_TRY(header_list(options_.user_agent, request.headers));

  Stream st;
  st.limits = &limits;
  st.on_head = &on_head;
  st.on_piece = &on_piece;
  char error_text[CURL_ERROR_SIZE] = {};

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("cannot set up the HTTP library");
  CURL* h = easy.get();
  bool ok = set_common(h, url, headers.get(), error_text);
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK; };
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, at_least_1ms(limits.head_timeout));
  if (limits.total_timeout) set(CURLOPT_TIMEOUT_MS, at_least_1ms(*limits.total_timeout));
  set(CURLOPT_HEADERFUNCTION, &on_stream_header);
  set(CURLOPT_HEADERDATA, &st);
  set(CURLOPT_WRITEFUNCTION, &on_stream_body);
  set(CURLOPT_WRITEDATA, &st);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &on_stream_progress);
  set(CURLOPT_XFERINFODATA, &st);
  if (!ok) return fail("cannot set up the HTTP request");

  // Must be set before the transfer, as the progress callback measures the head time-out from it.
  st.started = Stream::Clock::now();
  const CURLcode rc = curl_easy_perform(h);
  auto describe = [&](CURLcode code) {
    return error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
  };
  if (!st.head_done) {
    if (st.head_late || rc == CURLE_OPERATION_TIMEDOUT) return fail("no reply: the request timed out");
    return fail("no reply: " + describe(rc == CURLE_OK ? CURLE_RECV_ERROR : rc));
  }
  StreamOutcome outcome;
  outcome.head = st.head;
  outcome.stopped = st.stopped;
  // A caller's refusal also surfaces as a libcurl write error, so `stopped` is tested to keep it
  // from being reported as a broken body.
  if (rc != CURLE_OK && !st.stopped) {
    if (st.piece_late) {
      outcome.body_error = Error("the next piece of the reply body did not arrive in time");
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      outcome.body_error = Error("the reply body did not arrive in time");
    } else {
      outcome.body_error = Error("the reply body was cut short: " + describe(rc));
    }
  }
  return outcome;
}

}  // namespace qs::http
