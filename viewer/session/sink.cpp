/*
 * Turns status events, video statistics and network paths into single-line texts, and supplies the
 * default bodies of Sink's optional operations. The debug_text overloads nest: the one for Status
 * writes the alternative's name, then visits the payload and calls the overload for a path or for
 * statistics, and these in turn format candidates and optional figures. The text functions keep no
 * state between calls.
 */
#include "viewer/session/sink.h"

#include <fmt/format.h>

#include <cmath>
#include <type_traits>

#include "transport/error_foreign.h"

namespace qs::viewer {

namespace {

// A text in double quotes with quotes, backslashes and control characters
// escaped.
void append_quoted(std::string& out, std::string_view text) { out += error::quoted(text); }

// The shortest text that reads back as the same double, with ".0" on whole
// numbers ("12.0", "0.25", "1e-7", "inf", "NaN").
std::string float_text(double v) {
  // NaN and the infinities leave early because the steps below would turn "inf" into "inf.0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  // fmt writes a large exponent with a plus sign, which is removed here: 1e20 comes out as "1e+20"
  // and becomes "1e20". Its "e" then keeps ".0" from being added, while 12.0, formatted as "12",
  // does get it.
  if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string optional_float(const std::optional<double>& v) {
  return v ? "Some(" + float_text(*v) + ")" : "None";
}

std::string debug_text(const bridge::Candidate& c) {
  std::string out = "Candidate { kind: ";
  append_quoted(out, c.kind);
  out += ", address: ";
  append_quoted(out, c.address);
  out += ", port: ";
  out += c.port ? fmt::format("Some({})", *c.port) : std::string("None");
  out += ", protocol: ";
  append_quoted(out, c.protocol);
  out += " }";
  return out;
}

std::string debug_text(const PathInfo& p) {
  return fmt::format("PathInfo {{ relayed: {}, local: {}, remote: {} }}", p.relayed, debug_text(p.local),
                     debug_text(p.remote));
}

std::string debug_text(const VideoStats& s) {
  // Figures that may be unknown go through optional_float, so a missing round trip reads None and
  // cannot be mistaken for 0.
  return fmt::format(
      "VideoStats {{ fps: {}, kbps: {}, losses: {}, frames_dropped: {}, rtt_ms: {}, jitter_ms: {}, "
      "buffer_ms: {}, host_frame_age_ms: {}, fec_recovered: {}, loss: {}, target_kbps: {}, codec: {} }}",
      s.fps, s.kbps, s.losses, s.frames_dropped, optional_float(s.rtt_ms), optional_float(s.jitter_ms),
      optional_float(s.buffer_ms), optional_float(s.host_frame_age_ms), s.fec_recovered, optional_float(s.loss),
      s.target_kbps, debug_name(s.codec));
}

std::string_view status_name(const Status& status) {
  // The table is read by the variant's index, so the names must follow the order of Status's
  // alternatives. The assertion checks only their number; a swapped pair would still compile.
  static constexpr std::string_view kNames[] = {"Connecting", "Answered",  "Connected", "Path",
                                                "Reconnecting", "Ended",   "Stats",     "Transfer",
                                                "InputTiming",  "CodecFallback"};
  static_assert(std::size(kNames) == std::variant_size_v<Status::variant>);
  return kNames[status.index()];
}

std::string debug_text(const Status& status) {
  std::string out(status_name(status));
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Alternatives not named in this chain, such as Connecting, add nothing, so their text is
        // the bare name.
        if constexpr (std::is_same_v<T, status::Path>) {
          out += "(" + debug_text(v.info) + ")";
        } else if constexpr (std::is_same_v<T, status::Ended>) {
          out += "(";
          append_quoted(out, v.reason);
          out += ")";
        } else if constexpr (std::is_same_v<T, status::Stats>) {
          out += "(" + debug_text(v.stats) + ")";
        } else if constexpr (std::is_same_v<T, status::Transfer>) {
          // The snapshot's own fields belong to the exchange.
          out += v.snapshot ? "(TransferSnapshot { .. })" : "(None)";
        } else if constexpr (std::is_same_v<T, status::InputTiming>) {
          if (v.timing) {
            out += fmt::format("(Some(({}, {}, {})))", float_text((*v.timing)[0]), float_text((*v.timing)[1]),
                               float_text((*v.timing)[2]));
          } else {
            out += "(None)";
          }
        }
      },
      static_cast<const Status::variant&>(status));
  return out;
}

// frame runs inside this coroutine, so a sink whose frame blocks holds up the awaiting task unless
// it overrides this.
Task<void> Sink::frame_awaited(Frame frame) {
  this->frame(std::move(frame));
  co_return;
}
void Sink::audio(SharedBytes, std::uint16_t) {}
void Sink::control(const protocol::ControlMessage&) {}
void Sink::connect_failed(std::string_view) {}

}  // namespace qs::viewer
