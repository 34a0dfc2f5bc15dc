/*
 * Turns the program's arguments into a Cli record, and holds the number reading that
 * --viewer-display needs. make_command builds the option table once, cli::parse runs the general
 * parser over it, and the small *_of helpers then pull typed values out of the matches by id.
 * Table and cli::parse are tied together by those id strings, which have to agree.
 * parse_viewer_display serves twice on the same text: as the option's check, and again to fill the
 * record.
 */
#include "viewer/app/cli.h"

#include <cstdlib>
#include <limits>

#include "base/ascii.h"
#include "base/truncate.h"

namespace qs::viewer {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The first argument of each entry is the id that cli::parse looks up later. An id spelled
// differently there would not fail loudly: the helpers would return nothing and the option would
// seem absent. The order of the push_back calls is the order of the help text.
cmdline::Command make_command() {
  using cmdline::ValueKind;
  cmdline::Command c;
  c.name = cli::kName;
  c.version = cli::kVersion;
  c.about = "Quillstone native viewer: low-latency streaming for games.";
  c.args.push_back(cmdline::positional(
      "link", "LINK", ValueKind::text,
      "`quillstone://connect?...` link from the website (or `quillstone://signed-in?...`, the browser finishing "
      "the app's sign-in). Without one: the home window"));
  c.args.push_back(cmdline::flag("link_stdin", "link-stdin",
                                 "The link arrives on standard input instead (the command line is readable by "
                                 "other programs). Protocol activation uses this handoff too"));
  c.args.push_back(cmdline::flag("home_grant_stdin", "home-grant-stdin",
                                 "A session grant the home window just requested through the account's app API"));
  // The upper bound is what makes the narrowing casts to 32 bits in cli::parse lossless. The
  // default 120 is also written as the fallback there and as the initial value in Cli, so the
  // three change together; the same goes for height and bitrate.
  auto fps = cmdline::number("fps", "fps", "FPS", 0, kU32Max,
                             "Frame rate to ask for at most; the window also stays within its display's refresh "
                             "rate");
  fps.default_text = "120";
  c.args.push_back(fps);
  auto height = cmdline::number("height", "height", "HEIGHT", 0, kU32Max);
  height.default_text = "2160";
  c.args.push_back(height);
  auto bitrate = cmdline::number("bitrate_kbps", "bitrate-kbps", "BITRATE_KBPS", 0, kU32Max);
  bitrate.default_text = "100000";
  c.args.push_back(bitrate);
  // No default text here or on --probe: an option that was not given stays empty in Cli, which
  // keeps it apart from a given 0.
  c.args.push_back(cmdline::number("headless", "headless", "HEADLESS", 0, kU64Max,
                                   "Receive without a window for this many seconds and print statistics"));
  c.args.push_back(cmdline::option("dump", "dump", "DUMP", ValueKind::path,
                                   "Headless: also write the received stream as Annex B H.264"));
  c.args.push_back(cmdline::number("probe", "probe", "PROBE", 0, kU64Max,
                                   "Benchmark: signaling over stdin/stdout with the host's synthetic probe; "
                                   "measures for this many seconds after a 4 s warm-up "
                                   "(scripts/benchmark-video-path)"));
  c.args.push_back(cmdline::option("bind", "bind", "BIND", ValueKind::text,
                                   "Development: bind ICE to this one local address (e.g. 127.0.0.1:0 behind the "
                                   "benchmark's UDP proxy) instead of every interface"));
  auto display = cmdline::option("viewer_display", "viewer-display", "VIEWER_DISPLAY", ValueKind::text,
                                 "Development (headless): report this viewer screen to the host, as "
                                 "`WIDTHxHEIGHT@SCALE@HZ` in points, e.g. `1470x956@2@60`");
  display.check = [](const std::string& text) -> std::optional<std::string> {
    auto parsed = parse_viewer_display(text);
    if (!parsed) return parsed.error();
    return std::nullopt;
  };
  c.args.push_back(display);
  c.args.push_back(cmdline::option("selftest_decode", "selftest-decode", "SELFTEST_DECODE", ValueKind::path,
                                   "Development: decode an Annex B file through the display path and exit"));
  return c;
}

// A value stored under another type than the one asked for also reads as not given, so the helper
// must match the ValueKind in the table.
std::optional<std::string> text_of(const cmdline::Matches& m, std::string_view id) {
  auto it = m.values.find(id);
  if (it == m.values.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::optional<std::uint64_t> number_of(const cmdline::Matches& m, std::string_view id) {
  auto it = m.values.find(id);
  if (it == m.values.end()) return std::nullopt;
  if (const auto* v = std::get_if<std::uint64_t>(&it->second)) return *v;
  return std::nullopt;
}

bool flag_of(const cmdline::Matches& m, std::string_view id) {
  auto it = m.values.find(id);
  if (it == m.values.end()) return false;
  const auto* b = std::get_if<bool>(&it->second);
  return b && *b;
}

// Empty text is no number here, which is what rejects "1e", "1e+" and the missing mantissa of
// "e5".
bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits with an optional point (digits on at least one side), then an
// optional exponent.
bool decimal_syntax(std::string_view s) {
  // Without an exponent e is npos, and substr(0, npos) takes the whole text as the mantissa.
  // "2.5e-3" splits into "2.5" and "-3", whose sign is dropped before the digit test.
  const auto e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exponent = s.substr(e + 1);
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) exponent.remove_prefix(1);
    if (!digits(exponent)) return false;
  }
  const auto point = mantissa.find('.');
  if (point == std::string_view::npos) return digits(mantissa);
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = mantissa.substr(point + 1);
  // A lone point is refused here; the next line then lets either side be empty, so "5." and ".5"
  // pass. A second point stays in the fraction, and "1.2.3" fails on "2.3".
  if (whole.empty() && fraction.empty()) return false;
  return (whole.empty() || digits(whole)) && (fraction.empty() || digits(fraction));
}

}  // namespace

namespace cli {

const cmdline::Command& command() {
  static const cmdline::Command c = make_command();
  return c;
}

std::variant<Cli, cmdline::Exit> parse(const std::vector<std::string>& args) {
  // No option reads the environment.
  auto parsed = cmdline::parse(command(), args, kName, [](const std::string&) { return std::nullopt; });
  if (auto* exit = std::get_if<cmdline::Exit>(&parsed)) return *exit;
  const auto& m = std::get<cmdline::Matches>(parsed);
  Cli c;
  c.link = text_of(m, "link");
  c.link_stdin = flag_of(m, "link_stdin");
  c.home_grant_stdin = flag_of(m, "home_grant_stdin");
  // Ranges are checked by the parser; the defaults are parsed like values.
  c.fps = static_cast<std::uint32_t>(number_of(m, "fps").value_or(120));
  c.height = static_cast<std::uint32_t>(number_of(m, "height").value_or(2160));
  c.bitrate_kbps = static_cast<std::uint32_t>(number_of(m, "bitrate_kbps").value_or(100000));
  c.headless = number_of(m, "headless");
  c.dump = text_of(m, "dump");
  c.probe = number_of(m, "probe");
  c.bind = text_of(m, "bind");
  if (auto display = text_of(m, "viewer_display")) {
    auto parsed_display = parse_viewer_display(*display);
    if (parsed_display) c.viewer_display = *parsed_display;
  }
  c.selftest_decode = text_of(m, "selftest_decode");
  return c;
}

}  // namespace cli

Result<double, std::string> parse_float(std::string_view text) {
  if (text.empty()) return qs::unexpected(std::string("cannot parse float from empty string"));
  std::string_view body = text;
  // Only one sign is taken off, so "+-5" fails the syntax test. The body is used for checking
  // alone; strtod gets the full text and applies the sign itself.
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  const std::string word = ascii_lowercase(body);
  const bool special = word == "inf" || word == "infinity" || word == "nan";
  // This test is stricter than strtod, which would also skip leading spaces, read hexadecimal such
  // as "0x10" and stop quietly at the letters of "12ab".
  if (!special && !decimal_syntax(body)) return qs::unexpected(std::string("invalid float literal"));
  // The syntax is checked: strtod (C locale) reads exactly these forms,
  // overflow giving an infinity and underflow zero, as the syntax means.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

Result<protocol::ViewerDisplay, std::string> parse_viewer_display(std::string_view text) {
  std::vector<std::string_view> pieces;
  // "1470x956@2@60" is cut into "1470", "956", "2" and "60". A separator at the very end leaves an
  // empty last piece, which still counts toward the four and is then refused by parse_float.
  while (true) {
    const auto cut = text.find_first_of("x@");
    pieces.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  if (pieces.size() != 4) return qs::unexpected(std::string("expected WIDTHxHEIGHT@SCALE@HZ"));
  double values[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = parse_float(pieces[i]);
    if (!v) return qs::unexpected(v.error());
    values[i] = *v;
  }
  protocol::ViewerDisplay d;
  // Converting a double outside the target's range with a plain cast is undefined in C++, and inf,
  // NaN and negative numbers can all arrive here, hence the saturating cut. A rate of 59.94
  // becomes 59.
  d.width = trunc_saturating<std::uint32_t>(values[0]);
  d.height = trunc_saturating<std::uint32_t>(values[1]);
  d.scale = values[2];
  d.refresh = trunc_saturating<std::uint32_t>(values[3]);
  return d;
}

}  // namespace qs::viewer
