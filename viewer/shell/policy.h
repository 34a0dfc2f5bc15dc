// The session page's source and the rules around it: which page the window
// loads and which origin may speak to the native side (`UiSource`), which
// links leave for the system browser (`external_url`), how a session's
// failure or end text becomes the state and reason the page shows, the
// video renderer label, and the application's keyboard shortcuts.
//
// URLs are read with Boost.URL (RFC 3986) plus the corners of the WHATWG
// URL standard that origins depend on: scheme and host in lower case,
// default ports left out, empty paths as "/", dot segments removed, IPv6
// hosts in their compressed form, percent-encoded ASCII hosts decoded, and
// opaque origins (about:, data:, file:, custom schemes) serialised as
// "null". What this reader cannot put in the standard's form (a port that
// is not all digits or beyond 65535, a non-ASCII host, a backslash) is
// refused rather than guessed at.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "viewer/shell/to_ui.h"

namespace qs::viewer::bridge {

// A URL in the standard's serialisation, with its origin.
struct ParsedUrl {
  std::string href;
  std::string scheme;  // lower case, without ":"
  std::string origin;  // "scheme://host[:port]" or "null"
};
std::optional<ParsedUrl> parse_url(std::string_view text);

// The session page: its address as loaded and the origin allowed to post.
struct UiSource {
  std::string url;
  std::string origin;

  // Whether `url` belongs to the page's origin (scheme, host and port).
  bool allows(std::string_view url) const;
  friend bool operator==(const UiSource&, const UiSource&) = default;
};

// The page source from an http or https address with a host; none otherwise.
std::optional<UiSource> ui_source_from(std::string_view address);
// The page source this program was built with.
std::optional<UiSource> ui_source_from_env();
// The built-in page address.
std::string_view built_in_page_address();

// The text to open in the system browser: the normalised http or https URL,
// or nothing.
std::optional<std::string> external_url(std::string_view text);

// The page's reason for a failed connection attempt.
Reason failure_reason(std::string_view text);
// The page state and reason for a session that ended with this text.
std::pair<State, std::optional<Reason>> ended(std::string_view text);

// The renderer the window layer reports: 0 not yet, 1 a decompression
// session decodes, 2 the display layer decodes the compressed samples.
extern std::atomic<std::uint8_t> MAC_RENDERER;

// What is told of renderer changes (the shell).
class RendererTarget {
 public:
  virtual ~RendererTarget() = default;
  virtual void set_renderer(std::string_view label) = 0;
};

// The renderer label for a MAC_RENDERER value.
std::string_view renderer_label(std::uint8_t renderer);
// Remembers `target` (the first call wins) and sets its label now.
void observe_macos_renderer(RendererTarget& target);
// Lets go of `target` when it is the one remembered (the shell's end): a
// later observer can take its place. Waits for a telling under way.
void forget_macos_renderer(RendererTarget& target);
// The target remembered now, or null.
RendererTarget* renderer_target();
// Tells the remembered target, if any, the new label.
void tell_renderer_target(std::string_view label);

// The application shortcut for a key press: Control, Option and Shift held,
// Command not, and a 4-byte code from the table.
std::optional<Command> shortcut(std::string_view code, bool control, bool option, bool shift, bool command,
                                bool extra);

}  // namespace qs::viewer::bridge
