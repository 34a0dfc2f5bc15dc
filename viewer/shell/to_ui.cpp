/*
 * Turns the viewer's typed messages and state into compact JSON text for the page. ToUi::json()
 * opens an object with the message's type name, then a visitor adds the members of the held
 * alternative, using the write_ functions for nested parts. The output is appended to one string
 * throughout, and the lifetime of the small object writer decides where braces close, so scopes
 * and the order of calls shape the result. transfer_json() builds the transfer message by a
 * separate route that accepts text and image already written as JSON, which spares a caller from
 * escaping them again.
 */
#include "viewer/shell/to_ui.h"

#include <array>
#include <type_traits>

#include "protocol/json/wire.h"

namespace qs::viewer::bridge {

namespace {

using protocol::write_bool;
using protocol::write_f64;
using protocol::write_string;
using protocol::write_u64;

// Indexed by the numeric value of State, so the order must follow the enumerators. A new
// enumerator needs an entry at the same position, and the lookup in state_name has no range check.
// The tables for Reason and Command work the same way.
constexpr std::array<std::string_view, 7> kStates = {"idle",         "signaling", "connecting", "connected",
                                                      "reconnecting", "failed",    "closed"};
constexpr std::array<std::string_view, 6> kReasons = {"host-unreachable", "nat-blocked",     "host-busy",
                                                      "signaling-error",  "connection-lost", "unknown"};
constexpr std::array<std::string_view, 13> kCommands = {
    "settings",    "toolbar", "fullscreen", "releaseMouse", "mouseMode",  "stats",
    "mute",        "escape",  "releaseKeys", "display",     "disconnect", "reveal",
    "stream-pointerdown"};
// Indexed by the position of the alternative that ToUi holds. Reordering the variant without this
// table would still compile, but would send messages under the wrong type name.
constexpr std::array<std::string_view, 19> kTypes = {
    "init",     "runtime", "feedback", "touch", "view", "state",    "stats",    "displays", "stream", "settings",
    "window",   "audio",   "command",  "log",   "transfer", "gamepad", "gamepads", "codec",  "home"};

// An object being written: members separated by commas.
class Obj {
 public:
  // The constructor writes the opening brace and the destructor the closing one. Obj(out, "audio")
  // followed by boolean("available", true) leaves {"type":"audio","available":true} once the
  // object goes out of scope.
  explicit Obj(std::string& out) : out_(out) { out_.push_back('{'); }
  Obj(std::string& out, std::string_view type) : Obj(out) { str("type", type); }
  ~Obj() { out_.push_back('}'); }
  // A copy would write a second closing brace when destroyed, and would track the commas
  // separately.
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;

  // Writes the comma if one is needed, then the name and the colon, and returns the buffer. The
  // caller must append exactly one JSON value before the next member. A nested Obj built on the
  // result must be destroyed before the parent is used again.
  std::string& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_string(out_, k);
    out_.push_back(':');
    return out_;
  }
  void str(std::string_view k, std::string_view v) { write_string(key(k), v); }
  void boolean(std::string_view k, bool v) { write_bool(key(k), v); }
  void u64(std::string_view k, std::uint64_t v) { write_u64(key(k), v); }
  void f64(std::string_view k, double v) { write_f64(key(k), v); }
  void null(std::string_view k) { key(k).append("null"); }
  // The opt_ writers put null for a missing value instead of leaving the member out, so the page
  // finds the same set of names each time. Members that may be absent are guarded by an `if` at
  // their call site.
  void opt_str(std::string_view k, const std::optional<std::string>& v) {
    if (v) str(k, *v);
    else null(k);
  }
  template <class U>
  void opt_u64(std::string_view k, const std::optional<U>& v) {
    if (v) u64(k, *v);
    else null(k);
  }
  void opt_f64(std::string_view k, const std::optional<double>& v) {
    if (v) f64(k, *v);
    else null(k);
  }
  void opt_bool(std::string_view k, const std::optional<bool>& v) {
    if (v) boolean(k, *v);
    else null(k);
  }
  void value(std::string_view k, const JsonValue& v) { protocol::write_value(key(k), v); }
  void screen(std::string_view k, const std::optional<protocol::ViewerDisplay>& d) {
    // Bypasses key() and passes the comma flag itself, so serialize_member takes part in this
    // object's comma handling.
    protocol::ViewerDisplay::serialize_member(out_, first_, k, d);
  }
  template <class T>
  void declared(std::string_view k, const T& v) {
    protocol::write_compact(key(k), v);
  }

 private:
  std::string& out_;
  // True until the first member is written; it keeps a comma from following the opening brace.
  bool first_ = true;
};

// The page's names are spelled out here, apart from the field names. A new capability must be
// added here to reach the page, and in Capabilities::desktop to be switched on there.
void write_capabilities(std::string& out, const Capabilities& c) {
  Obj o(out);
  o.boolean("displays", c.displays);
  o.boolean("quality", c.quality);
  o.boolean("audio", c.audio);
  o.boolean("clipboard", c.clipboard);
  o.boolean("files", c.files);
  o.boolean("systemKeys", c.system_keys);
  o.boolean("remoteCursor", c.remote_cursor);
  o.boolean("swapCtrlCmd", c.swap_ctrl_cmd);
  o.boolean("relativeMouse", c.relative_mouse);
  o.boolean("matchWindow", c.match_window);
  o.boolean("videoCodec", c.video_codec);
  o.boolean("dropFiles", c.drop_files);
  o.boolean("view", c.view);
  o.boolean("appUpdate", c.app_update);
  o.boolean("isTouch", c.is_touch);
}

void write_candidate(Obj& parent, std::string_view k, const std::optional<Candidate>& c) {
  if (!c) return parent.null(k);
  // The nested object closes when this function returns, before the caller writes its next member
  // to the parent.
  Obj o(parent.key(k));
  o.str("type", c->kind);
  o.str("address", c->address);
  o.opt_u64("port", c->port);
  o.str("protocol", c->protocol);
}

void write_stats(std::string& out, const Stats& s) {
  Obj o(out);
  o.u64("fps", s.fps);
  o.u64("bitrateKbps", s.bitrate_kbps);
  o.opt_f64("rttMs", s.rtt_ms);
  o.opt_f64("jitterMs", s.jitter_ms);
  o.opt_f64("jitterBufferMs", s.jitter_buffer_ms);
  o.opt_f64("decodeMs", s.decode_ms);
  o.opt_f64("inputRttMs", s.input_rtt_ms);
  o.opt_f64("inputQueueMs", s.input_queue_ms);
  o.opt_f64("inputInjectMs", s.input_inject_ms);
  o.boolean("inputTimedOut", s.input_timed_out);
  {
    std::string& a = o.key("unmeasured");
    // Arrays are written by hand into the parent's buffer, with a comma before every element but
    // the first. Two names give ["a","b"] and an empty list gives []. The parent must not be used
    // until the closing bracket is written.
    a.push_back('[');
    for (std::size_t i = 0; i < s.unmeasured.size(); ++i) {
      if (i) a.push_back(',');
      write_string(a, s.unmeasured[i]);
    }
    a.push_back(']');
  }
  o.u64("width", s.width);
  o.u64("height", s.height);
  o.str("codec", s.codec);
  o.str("decoder", s.decoder);
  o.str("path", s.path);
  o.u64("packetsLost", s.packets_lost);
  o.opt_f64("packetLossPct", s.packet_loss_pct);
  o.opt_u64("targetBitrateKbps", s.target_bitrate_kbps);
  o.opt_f64("hostFrameMs", s.host_frame_ms);
  o.opt_f64("hostCaptureQueueMs", s.host_capture_queue_ms);
  o.opt_f64("hostEncodeMs", s.host_encode_ms);
  o.opt_f64("hostSendQueueMs", s.host_send_queue_ms);
  o.str("encoder", s.encoder);
  o.opt_u64("fecPercent", s.fec_percent);
  o.opt_u64("framesRepaired", s.frames_repaired);
  o.opt_f64("audioBufferMs", s.audio_buffer_ms);
  write_candidate(o, "localCandidate", s.local_candidate);
  write_candidate(o, "remoteCandidate", s.remote_candidate);
}

void write_runtime(std::string& out, const RuntimeState& r) {
  Obj o(out);
  o.boolean("captureReady", r.capture_ready);
  o.str("keyboard", r.keyboard);
  o.opt_str("keyboardReason", r.keyboard_reason);
  o.boolean("fullscreenAvailable", r.fullscreen_available);
  o.opt_str("fullscreenError", r.fullscreen_error);
  o.opt_str("audioError", r.audio_error);
}

void write_view(std::string& out, const ViewState& v) {
  Obj o(out);
  o.f64("zoom", v.zoom);
  o.f64("x", v.x);
  o.f64("y", v.y);
  o.boolean("panView", v.pan_view);
  o.f64("width", v.width);
  o.f64("height", v.height);
}

void write_stream(std::string& out, const Stream& s) {
  Obj o(out);
  o.boolean("localCursor", s.local_cursor);
  o.boolean("adaptiveResolution", s.adaptive_resolution);
  o.boolean("allDisplays", s.all_displays);
  o.opt_u64("maxBitrateKbps", s.max_bitrate_kbps);
  o.boolean("matchScreenApplied", s.match_screen_applied);
  o.boolean("displayResize", s.display_resize);
  o.str("layoutStatus", s.layout_status);
  o.opt_bool("controllers", s.controllers);
  o.opt_bool("hostMute", s.host_mute);
  o.opt_str("edition", s.edition);
  o.boolean("hostLocked", s.host_locked);
}

// With `pieces`, "text" and "image" are those already written values.
void write_transfer(std::string& out, const Transfer& t,
                    const std::pair<std::string_view, std::string_view>* pieces = nullptr) {
  Obj o(out);
  o.boolean("available", t.available);
  o.boolean("syncSupported", t.sync_supported);
  o.boolean("busy", t.busy);
  o.boolean("fileActive", t.file_active);
  o.str("status", t.status);
  o.u64("report", t.report);
  o.u64("clipboardRevision", t.clipboard_revision);
  if (pieces) {
    o.key("text").append(pieces->first);
    o.key("image").append(pieces->second);
  } else {
    o.opt_str("text", t.text);
    o.opt_str("image", t.image);
  }
  {
    std::string& a = o.key("transfers");
    a.push_back('[');
    bool first = true;
    for (const TransferProgress& p : t.transfers) {
      if (!first) a.push_back(',');
      first = false;
      // Declared inside the loop so that its closing brace is written at the end of each pass,
      // before the next comma or the closing bracket.
      Obj r(a);
      r.u64("id", p.id);
      r.str("name", p.name);
      r.u64("size", p.size);
      r.u64("bytes", p.bytes);
      r.f64("speed", p.speed);
      r.str("direction", p.direction);
      r.str("state", p.state);
      // Left out, not null, when the transfer has no error.
      if (p.error) r.str("error", *p.error);
    }
    a.push_back(']');
  }
  {
    std::string& a = o.key("remoteFiles");
    a.push_back('[');
    bool first = true;
    for (const RemoteFile& f : t.remote_files) {
      if (!first) a.push_back(',');
      first = false;
      Obj r(a);
      r.str("name", f.name);
      r.u64("size", f.size);
      r.boolean("dir", f.dir);
    }
    a.push_back(']');
  }
  o.boolean("reveal", t.reveal);
}

void write_home(std::string& out, const HomeView& h) {
  Obj o(out);
  o.str("site", h.site);
  o.boolean("loaded", h.loaded);
  if (h.account) o.declared("account", *h.account);
  else o.null("account");
  o.declared("computers", h.computers);
  o.boolean("signingIn", h.signing_in);
  o.opt_str("opening", h.opening);
  o.opt_str("error", h.error);
  if (h.refused) {
    // The scope of this branch closes the nested object before the parent's own closing brace is
    // written.
    Obj r(o.key("refused"));
    r.str("device", h.refused->device);
    r.str("message", h.refused->message);
    r.opt_str("reason", h.refused->reason);
  } else {
    o.null("refused");
  }
}

// Adds its members to the caller's object instead of opening one, so the init and state messages
// carry state, reason and detail in the same form.
void write_state_fields(Obj& o, State state, const std::optional<Reason>& reason,
                        const std::optional<std::string>& detail) {
  o.str("state", state_name(state));
  if (reason) o.str("reason", reason_name(*reason));
  else o.null("reason");
  o.opt_str("detail", detail);
}

void write_init(Obj& o, const Init& i) {
  o.u64("v", i.v);
  o.str("platform", i.platform);
  o.str("appEdition", json_value(i.app_edition));
  o.str("version", i.version);
  o.str("deviceName", i.device_name);
  o.opt_str("hostPlatform", i.host_platform);
  write_capabilities(o.key("capabilities"), i.capabilities);
  {
    Obj l(o.key("limits"));
    l.u64("maxFps", i.limits.max_fps);
    l.u64("maxHeight", i.limits.max_height);
  }
  o.value("settings", i.settings);
  write_state_fields(o, i.state, i.reason, i.detail);
  o.boolean("fullscreen", i.fullscreen);
  o.screen("screen", i.screen);
  o.str("renderer", i.renderer);
  o.boolean("relay", i.relay);
  // Left out entirely when there is no home view, unlike the optional members above that become
  // null.
  if (i.home) write_home(o.key("home"), *i.home);
}

// The visitor for ToUi. The "type" member is already in the object when it runs, so an overload
// adds only what follows. An alternative without a matching overload fails to compile. The
// operators are const and can still write, because the object is held by reference.
struct Fields {
  Obj& o;
  void operator()(const Init& m) const { write_init(o, m); }
  void operator()(const to_ui::Runtime& m) const { write_runtime(o.key("status"), m.status); }
  void operator()(const to_ui::Feedback& m) const {
    o.str("event", m.event);
    o.boolean("active", m.active);
  }
  void operator()(const to_ui::Touch& m) const {
    o.str("kind", m.kind);
    o.u64("id", m.id);
    o.f64("x", m.x);
    o.f64("y", m.y);
    o.boolean("primary", m.primary);
  }
  void operator()(const to_ui::View& m) const { write_view(o.key("view"), m.view); }
  void operator()(const to_ui::StateMsg& m) const { write_state_fields(o, m.state, m.reason, m.detail); }
  void operator()(const to_ui::StatsMsg& m) const {
    write_stats(o.key("stats"), m.stats);
    o.opt_u64("presentedFps", m.presented_fps);
    o.opt_f64("pacingMs", m.pacing_ms);
  }
  void operator()(const to_ui::Displays& m) const {
    std::string& a = o.key("list");
    a.push_back('[');
    for (std::size_t i = 0; i < m.list.size(); ++i) {
      if (i) a.push_back(',');
      // write_compact goes straight to the buffer here, since array elements have no key.
      protocol::write_compact(a, m.list[i]);
    }
    a.push_back(']');
  }
  void operator()(const to_ui::StreamMsg& m) const { write_stream(o.key("stream"), m.stream); }
  void operator()(const to_ui::Settings& m) const { o.value("settings", m.settings); }
  void operator()(const to_ui::Window& m) const {
    o.boolean("fullscreen", m.fullscreen);
    o.screen("screen", m.screen);
  }
  void operator()(const to_ui::Audio& m) const { o.boolean("available", m.available); }
  void operator()(const to_ui::CommandMsg& m) const { o.str("action", command_name(m.action)); }
  void operator()(const to_ui::Log& m) const {
    o.str("level", m.level);
    o.str("message", m.message);
    // Sent only when true, so an absent "notice" means false.
    if (m.notice) o.boolean("notice", true);
  }
  void operator()(const to_ui::TransferMsg& m) const { write_transfer(o.key("transfer"), m.transfer); }
  void operator()(const to_ui::Gamepad& m) const {
    // Slot, player and reason are left out when unset, so the page must treat them as optional.
    // State is sent in either case.
    if (m.slot) o.u64("slot", *m.slot);
    o.str("state", m.state);
    if (m.player) o.u64("player", *m.player);
    if (m.reason) o.str("reason", *m.reason);
  }
  void operator()(const to_ui::Gamepads& m) const { o.u64("count", m.count); }
  void operator()(const to_ui::Codec& m) const { o.boolean("h265Stalled", m.h265_stalled); }
  void operator()(const to_ui::Home& m) const { write_home(o.key("home"), m.home); }
};

}  // namespace

std::string_view state_name(State s) { return kStates[static_cast<std::size_t>(s)]; }
std::string_view reason_name(Reason r) { return kReasons[static_cast<std::size_t>(r)]; }
std::string_view command_name(Command c) { return kCommands[static_cast<std::size_t>(c)]; }

Capabilities Capabilities::desktop(bool app_update) {
  Capabilities c;
  // The chain sets these thirteen flags to true. The remaining two are set below: app_update from
  // the argument and is_touch to false.
  c.displays = c.quality = c.audio = c.clipboard = c.files = c.system_keys = c.remote_cursor = c.swap_ctrl_cmd =
      c.relative_mouse = c.match_window = c.video_codec = c.drop_files = c.view = true;
  c.app_update = app_update;
  c.is_touch = false;
  return c;
}

// Gives a complete JSON value that can serve as a piece for transfer_json. A missing text becomes
// the bare word null, while an empty one becomes a pair of quotes, so the page can tell them
// apart. The two extra bytes reserved are for the quotes; escapes may still make the string grow.
std::string json_text_value(const std::optional<std::string>& text) {
  std::string out;
  if (!text) return "null";
  out.reserve(text->size() + 2);
  write_string(out, *text);
  return out;
}

std::string transfer_json(const Transfer& t, std::string_view text_value, std::string_view image_value) {
  const std::pair<std::string_view, std::string_view> pieces{text_value, image_value};
  std::string out;
  // An estimate that avoids repeated growth, not a limit. With two 4-byte pieces, two transfers
  // and three files it is 512 + 8 + 256 + 192 = 968 bytes.
  out.reserve(512 + text_value.size() + image_value.size() + t.transfers.size() * 128 + t.remote_files.size() * 64);
  {
    Obj o(out, "transfer");
    write_transfer(o.key("transfer"), t, &pieces);
  }
  return out;
}

std::string_view ToUi::type() const { return kTypes[index()]; }

std::string ToUi::json() const {
  std::string out;
  out.reserve(128);
  {
    Obj o(out, type());
    // The cast presents this object to std::visit as its variant base. Fields borrows `o`, which
    // stays open until the block ends, so the overloads add their members before the final brace.
    std::visit(Fields{o}, static_cast<const variant&>(*this));
  }
  return out;
}

}  // namespace qs::viewer::bridge
