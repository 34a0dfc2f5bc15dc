#include "viewer/shell/policy.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <vector>

#include "base/ascii.h"

#ifndef QS_VIEWER_UI_URL
#define QS_VIEWER_UI_URL "http://127.0.0.1:47733/native-ui"
#endif

namespace qs::viewer::bridge {

std::atomic<std::uint8_t> MAC_RENDERER{0};

namespace {

// The shell told of renderer changes, under its lock: a target is told
// only while it is registered, and forgetting it waits for a telling.
std::mutex g_renderer_mu;
RendererTarget* g_renderer_target = nullptr;

// Schemes whose origin is a tuple, with their default ports.
struct Special {
  std::string_view scheme;
  std::uint16_t port;
};
constexpr std::array<Special, 5> kSpecial = {
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

const Special* special(std::string_view scheme) {
  for (const Special& s : kSpecial)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

std::string fmt_percent(char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto u = static_cast<unsigned char>(c);
  return {'%', kHex[u >> 4], kHex[u & 15]};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The host of a special URL: percent-encoding decoded, ASCII letters in
// lower case; none for what would need IDNA or holds a forbidden byte.
std::optional<std::string> ascii_host(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size()) return std::nullopt;
      const int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Letters, digits, '-', '.' and '_' only: anything else (a decoded '"',
    // say) would not read back as the same host once written out.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_';
    if (!plain) return std::nullopt;
    out.push_back(ascii_lower(c));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A host whose last label (before one final dot) is a number is read as an
// IPv4 address by the standard ("0x7f.1", "2130706433"); only the dotted
// form that Boost.URL recognises is taken, the rest refused.
bool ends_in_a_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
  return false;
}

// A path segment that the standard reads as "." or ".." ("%2e" counts as a dot).
int dots(std::string_view seg) {
  int n = 0;
  while (!seg.empty()) {
    if (seg[0] == '.') {
      seg.remove_prefix(1);
    } else if (seg.size() >= 3 && seg[0] == '%' && seg[1] == '2' && (seg[2] == 'e' || seg[2] == 'E')) {
      seg.remove_prefix(3);
    } else {
      return 0;
    }
    if (++n > 2) return 0;
  }
  return n;
}

// Appends `text` with the bytes of `set` percent-encoded.
void append_encoded(std::string& out, std::string_view text, std::string_view set) {
  for (char c : text) {
    if (set.find(c) != std::string_view::npos) out += fmt_percent(c);
    else out.push_back(c);
  }
}

// RFC 3986 section 5.2.4 over an encoded absolute path.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  bool trailing = false;
  while (i < path.size()) {
    std::size_t start = i + 1;  // past "/"
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    trailing = false;
    const int d = dots(seg);
    if (d == 1) {
      trailing = true;
    } else if (d == 2) {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = end;
  }
  std::string r;
  for (std::string_view s : out) {
    r.push_back('/');
    r.append(s);
  }
  if (trailing || r.empty()) r.push_back('/');
  return r;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view u = *parsed;
  ParsedUrl out;
  out.scheme = ascii_lowercase(u.scheme());
  const Special* sp = special(out.scheme);
  if (!sp) {
    // Opaque origin; the text keeps its own form apart from the scheme.
    out.origin = "null";
    out.href = out.scheme + std::string(text.substr(u.scheme().size()));
    return out;
  }
  if (!u.has_authority()) return std::nullopt;
  // The authority runs to the first "/", "?" or "#". Boost.URL ends a port
  // at its first non-digit and reads the rest as the path ("host:xx443"
  // would become port "" and path "xx443"): such a text is refused.
  {
    const std::size_t start = u.scheme().size() + 3;
    const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
    if (start > text.size() || text.substr(start, end - start) != u.encoded_authority()) return std::nullopt;
  }
  std::string host;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      host = "[" + u.host_ipv6_address().to_string() + "]";
      break;
    case boost::urls::host_type::ipv4:
      host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::name: {
      auto h = ascii_host(u.encoded_host());
      if (!h || ends_in_a_number(*h)) return std::nullopt;
      host = std::move(*h);
      break;
    }
    default:
      return std::nullopt;
  }
  std::optional<std::uint16_t> port;
  if (u.has_port() && !u.port().empty()) {
    const std::string_view digits = u.port();
    std::uint32_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    if (value != sp->port) port = static_cast<std::uint16_t>(value);
  }
  std::string authority = host;
  if (port) authority += ":" + std::to_string(*port);
  out.origin = out.scheme + "://" + authority;

  out.href = out.scheme + "://";
  if (u.has_userinfo()) {
    std::string_view user = u.encoded_user();
    std::string_view password = u.encoded_password();
    if (!user.empty() || !password.empty()) {
      // The standard's user-info set encodes these, which RFC 3986 allows bare.
      append_encoded(out.href, user, ";=");
      if (!password.empty()) {
        out.href.push_back(':');
        append_encoded(out.href, password, ";=");
      }
      out.href.push_back('@');
    }
  }
  out.href += authority;
  out.href += remove_dot_segments(u.encoded_path());
  if (u.has_query()) {
    out.href.push_back('?');
    append_encoded(out.href, u.encoded_query(), "'");
  }
  if (u.has_fragment()) {
    out.href.push_back('#');
    out.href.append(u.encoded_fragment());
  }
  return out;
}

bool UiSource::allows(std::string_view url) const {
  auto parsed = parse_url(url);
  return parsed && parsed->origin == origin;
}

std::optional<UiSource> ui_source_from(std::string_view address) {
  auto parsed = parse_url(address);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  return UiSource{parsed->href, parsed->origin};
}

std::string_view built_in_page_address() { return QS_VIEWER_UI_URL; }

std::optional<UiSource> ui_source_from_env() { return ui_source_from(built_in_page_address()); }

std::optional<std::string> external_url(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  return std::move(parsed->href);
}

Reason failure_reason(std::string_view text) {
  const std::string t = ascii_lowercase(text);
  const auto begins = [&](std::string_view p) { return t.starts_with(p); };
  const auto has = [&](std::string_view p) { return t.find(p) != std::string::npos; };
  if (begins("the host did not answer")) return Reason::HostUnreachable;
  if (begins("no network path")) return Reason::NatBlocked;
  if (begins("host busy")) return Reason::HostBusy;
  if (has("quillstone service") || has("signaling") || has("channel join") || has("channel closed") ||
      has("realtime"))
    return Reason::SignalingError;
  return Reason::Unknown;
}

std::pair<State, std::optional<Reason>> ended(std::string_view text) {
  const std::string t = ascii_lowercase(text);
  for (std::string_view p : {"no network path", "signaling closed", "connection closed"})
    if (t.starts_with(p)) return {State::Failed, Reason::ConnectionLost};
  return {State::Closed, std::nullopt};
}

std::string_view renderer_label(std::uint8_t renderer) {
  return renderer == 2 ? "AVSampleBufferDisplayLayer · display layer" : "AVSampleBufferDisplayLayer · VideoToolbox";
}

void observe_macos_renderer(RendererTarget& target) {
  std::lock_guard lock(g_renderer_mu);
  if (!g_renderer_target) g_renderer_target = &target;
  target.set_renderer(renderer_label(MAC_RENDERER.load()));
}

void forget_macos_renderer(RendererTarget& target) {
  std::lock_guard lock(g_renderer_mu);
  if (g_renderer_target == &target) g_renderer_target = nullptr;
}

RendererTarget* renderer_target() {
  std::lock_guard lock(g_renderer_mu);
  return g_renderer_target;
}

void tell_renderer_target(std::string_view label) {
  std::lock_guard lock(g_renderer_mu);
  if (g_renderer_target) g_renderer_target->set_renderer(label);
}

std::optional<Command> shortcut(std::string_view code, bool control, bool option, bool shift, bool command,
                                bool extra) {
  static constexpr std::array<std::pair<std::string_view, Command>, 11> kTable = {{
      {"KeyS", Command::Settings},
      {"KeyT", Command::Toolbar},
      {"KeyF", Command::Fullscreen},
      {"KeyZ", Command::ReleaseMouse},
      {"KeyM", Command::MouseMode},
      {"KeyI", Command::Stats},
      {"KeyA", Command::Mute},
      {"KeyE", Command::Escape},
      {"KeyK", Command::ReleaseKeys},
      {"KeyD", Command::Display},
      {"KeyQ", Command::Disconnect},
  }};
  if (code.size() != 4 || !control || !option || !shift || command || extra) return std::nullopt;
  for (const auto& [k, c] : kTable)
    if (k == code) return c;
  return std::nullopt;
}

}  // namespace qs::viewer::bridge
