// The viewer's command line: one flat set of options and an optional link,
// no subcommands. Which mode the options select is the entry point's.
//
//   quillstone-client [OPTIONS] [LINK]
//   quillstone-client --headless 10 'quillstone://connect?...'
//   quillstone-client --viewer-display 1470x956@2@60 --probe 5
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cmdline.h"
#include "base/result.h"
#include "protocol/capabilities.h"

namespace qs::viewer {

struct Cli {
  std::optional<std::string> link;
  bool link_stdin = false;
  bool home_grant_stdin = false;
  std::uint32_t fps = 120;
  std::uint32_t height = 2160;
  std::uint32_t bitrate_kbps = 100000;
  std::optional<std::uint64_t> headless;  // seconds
  std::optional<std::string> dump;
  std::optional<std::uint64_t> probe;  // seconds
  std::optional<std::string> bind;
  std::optional<protocol::ViewerDisplay> viewer_display;
  std::optional<std::string> selftest_decode;
};

namespace cli {

inline constexpr const char* kName = "quillstone-client";
inline constexpr const char* kVersion = "0.1.87";

// The command's table (name, version, description, arguments in help order).
const cmdline::Command& command();

// The parsed record, or what to print and the status (0 for help and
// version on standard output, 2 for a command line that is not accepted).
std::variant<Cli, cmdline::Exit> parse(const std::vector<std::string>& args);

}  // namespace cli

// The value of --viewer-display, "WIDTHxHEIGHT@SCALE@HZ" in points: split at
// every 'x' and '@' into exactly four decimal floating-point numbers (sign,
// exponent, inf and NaN accepted). Width, height and rate are cut toward
// zero and saturate to unsigned 32 bits (NaN gives 0); the scale is kept.
Result<protocol::ViewerDisplay, std::string> parse_viewer_display(std::string_view text);

// One decimal floating-point number in the standard syntax: an optional sign,
// then "inf", "infinity", "nan" (any letter case) or digits with an optional
// point and exponent. The message for an empty or malformed text.
Result<double, std::string> parse_float(std::string_view text);

}  // namespace qs::viewer
