// A transcript harness for the viewer's shell: a script of lines goes in
// (page messages with their origin, clock steps, flushes, session events,
// settings and shortcuts) and one text comes out: each script line echoed
// after "> ", followed by what it caused, in order: texts posted to the
// page ("post …"), other window calls ("window …"), calls on the connection
// and the session ("connection …", "session …"), settings saves ("save …")
// and the program's log lines ("log …"). Tests compare it with a golden.
//
// Script lines:
//   origin <text>                 the origin of the page messages that follow
//   page <json>                   one page message
//   flush                         Shell::flush
//   advance <ms>                  moves the virtual clock (saves fall due)
//   state <word> [<reason>|- [detail]]  Shell::set_state
//   notice <text> | log <level> <text>  Shell::try_notice, Shell::log
//   audio <text>|ok               Shell::audio_result
//   keyboard <state> [reason]     Shell::keyboard_capture
//   fullscreen <text>|ok          Shell::fullscreen_result
//   renderer <label>              Shell::set_renderer
//   unavailable <reason>          Shell::unavailable
//   shortcut <command word>       Shell::shortcut ("settings", "mouseMode", …)
//   set <key> <json>              Shell::set (as from the native menu)
//   session on|off|limited        a running session (a recording one) or none;
//                                 a limited one cannot switch codecs, its host
//                                 cannot mute and it sends no monitor request
//   apply_all                     Shell::apply_all
//   control <json>                Shell::control with one host control message
//   status <word> [<text>]        Shell::status: connecting, answered,
//                                 connected, reconnecting, ended <text>
//   failed <text>                 Shell::connect_failed
//   status path direct|relayed    Shell::status with a path (host candidates)
//   status timing <rtt> <queue> <inject> | status timing none
//   status fallback               Shell::status with CodecFallback
//   connecting [match]            Shell::connecting
//   disconnect                    Shell::disconnect
//   stats <json>                  Shell::stats; keys (all optional): fps, kbps,
//                                 losses, dropped, rtt, jitter, buffer, host,
//                                 fec, loss, target, h265, width, height,
//                                 presented, audio, decoder
//   resized <w> <h>               Shell::resized
//   window full|windowed [<w> <h> <scale> <refresh>]  Shell::window_state
//   picture <W> <H> <w> <h> <scale>   Shell::picture ("result rect …")
//   hello [<scale>]               Shell::window_for_hello ("result …")
//   view_pointer move|down|up <button> <x> <y>, view_wheel <dx> <dy>,
//   move_view on|off              the pan view
//   pointer <x> <y> [pressed|relative]  Shell::pointer ("result deadline +N ms")
//   dwell                         Shell::dwell_check ("result true" when true)
//   pressed, gone, update_handle  Shell::stream_pressed, pointer_gone, update_handle
//   focus on|off                  Shell::window_focus
//   home_show                     the home window shown again (Home::show)
// Results of calls that return something are written as "result …".
// Blank lines and lines starting with "#" are ignored (and not echoed).
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "tests/support/log_capture.h"
#include "viewer/shell/shell.h"

namespace qs::test {

class TranscriptOut {
 public:
  void add(std::string line) { lines_.push_back(std::move(line)); }
  std::string text() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

inline std::string fmt_num(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

class RecordingWindow final : public viewer::shell::Window {
 public:
  explicit RecordingWindow(TranscriptOut& out) : out_(out) {}
  void post(std::string_view text) override {
    if (!full_posts && text.size() > 100) {
      // Long messages as their type only: {"type":"init",…}.
      const auto comma = text.find(',');
      out_.add("post " + std::string(text.substr(0, comma)) + ",…}");
      return;
    }
    out_.add("post " + abbreviate_settings(text));
  }
  // Long posted texts are written whole (else only their type).
  bool full_posts = false;

  // The viewer settings object inside a posted text shortened to {…}: the
  // complete settings follow Viewer::parse, which transcripts do not test.
  static std::string abbreviate_settings(std::string_view text) {
    std::string s(text);
    const std::string key = "\"settings\":{";
    const auto at = s.find(key);
    if (at == std::string::npos) return s;
    std::size_t i = at + key.size();
    int depth = 1;
    bool in_string = false;
    for (; i < s.size() && depth > 0; ++i) {
      const char c = s[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        --depth;
      }
    }
    return s.substr(0, at + key.size() - 1) + "{…}" + s.substr(i);
  }
  void present(const viewer::shell::Presence& p) override {
    std::string s = "window present ";
    if (p.kind == viewer::shell::Presence::Kind::Hidden) s += "hidden";
    else if (p.kind == viewer::shell::Presence::Kind::Whole) s += "whole";
    else
      for (const auto& r : p.regions)
        s += "[" + fmt_num(r.x) + "," + fmt_num(r.y) + "," + fmt_num(r.width) + "," + fmt_num(r.height) + "]";
    out_.add(s);
  }
  void handle(const std::optional<viewer::shell::HandlePlacement>& h) override {
    if (!h) return out_.add("window handle none");
    const auto& r = h->rect;
    const auto& l = h->look;
    out_.add("window handle [" + fmt_num(r.x) + "," + fmt_num(r.y) + "," + fmt_num(r.width) + "," +
             fmt_num(r.height) + "] expand " + fmt_num(l.expand) + " level " + fmt_num(l.progress) + " accent " +
             fmt_num(l.accent_red) + "," + fmt_num(l.accent_green) + "," + fmt_num(l.accent_blue) + " scale " +
             fmt_num(l.scale) + " status " + std::to_string(l.status) + (l.at_top ? " top" : " bottom") +
             (h->dwelling ? " dwelling" : ""));
  }
  void animate_handle() override { call("animate_handle"); }
  void focus_stream() override { call("focus_stream"); }
  void focus_ui() override { call("focus_ui"); }
  void toggle_fullscreen() override { call("toggle_fullscreen"); }
  void open_system_key_settings() override { call("open_system_key_settings"); }
  void quit() override { call("quit"); }
  void reconnect() override { call("reconnect"); }
  void open_url(std::string_view url) override { call("open_url " + std::string(url)); }
  void app_update() override { call("app_update"); }
  void home_visibility(bool show) override { call(std::string("home_visibility ") + (show ? "true" : "false")); }
  std::vector<std::string> choose_files() override {
    call("choose_files");
    return chosen;
  }
  // What the file panel gives.
  std::vector<std::string> chosen;
  void release_keys() override { call("release_keys"); }
  void resync_input() override { call("resync_input"); }
  void press_keys(const std::vector<std::string>& codes) override {
    std::string s = "press_keys";
    for (const auto& c : codes) s += " " + c;
    call(s);
  }
  void release_mouse() override { call("release_mouse"); }
  void input_settings(const viewer::Viewer&) override { call("input_settings"); }
  void native_ui(bool on) override { call(std::string("native_ui ") + (on ? "true" : "false")); }
  void native_overlay(const viewer::Viewer&) override { call("native_overlay"); }
  void native_menu() override { call("native_menu"); }
  void page_pointer(viewer::bridge::PointerKind kind, std::int16_t button, double x, double y) override {
    call("page_pointer " + std::to_string(static_cast<int>(kind)) + " " + std::to_string(button) + " " +
         fmt_num(x) + " " + fmt_num(y));
  }
  void page_wheel(double dx, double dy) override { call("page_wheel " + fmt_num(dx) + " " + fmt_num(dy)); }
  void view_changed() override {
    if (record_view_changed) call("view_changed");
  }
  // view_changed comes with every flush; transcripts leave it out unless asked.
  bool record_view_changed = false;

 private:
  void call(const std::string& what) { out_.add("window " + what); }
  TranscriptOut& out_;
};

class RecordingSession final : public viewer::shell::SessionHandle {
 public:
  explicit RecordingSession(TranscriptOut& out, bool limited = false) : out_(out), limited_(limited) {}
  void set_preferences(const viewer::Preferences&) override { out_.add("session set_preferences"); }
  bool select_monitor(viewer::displays::Choice c) override {
    out_.add("session select_monitor " + (c.is_all() ? std::string("all") : std::to_string(*c.monitor)));
    return !limited_;
  }
  void set_video_codec(bool h264) override { out_.add(std::string("session set_video_codec ") + (h264 ? "h264" : "auto")); }
  bool can_switch_codec() const override { return !limited_; }
  void set_host_mute(bool on) override { out_.add(std::string("session set_host_mute ") + (on ? "true" : "false")); }
  bool host_can_mute() const override { return !limited_; }
  bool send_control(protocol::ControlMessage m) override {
    out_.add("session control " + protocol::to_compact(m));
    return true;
  }

 private:
  TranscriptOut& out_;
  bool limited_;
};

class RecordingConnection final : public viewer::shell::ConnectionPort {
 public:
  explicit RecordingConnection(TranscriptOut& out) : out_(out) {}
  std::shared_ptr<viewer::shell::SessionHandle> controller() override { return session; }
  void store_preferences(const viewer::Preferences&) override { out_.add("connection store_preferences"); }
  void set_host_mute(bool on) override { out_.add(std::string("connection set_host_mute ") + (on ? "true" : "false")); }
  void set_prefer_h264(bool on) override {
    out_.add(std::string("connection set_prefer_h264 ") + (on ? "true" : "false"));
  }
  void apply_stream_config(std::optional<bool> controllers) override {
    out_.add(std::string("connection stream_config ") + (controllers ? (*controllers ? "true" : "false") : "none"));
  }
  std::optional<std::string> host_platform() const override { return std::nullopt; }
  bool relay() const override { return false; }
  void input(protocol::InputMessage m) override { out_.add("connection input " + protocol::to_compact(m)); }
  std::optional<std::vector<viewer::TransferProgress>> disconnect() override {
    out_.add("connection disconnect");
    if (!session) return std::nullopt;
    session = nullptr;
    return rows;
  }
  void close() override { out_.add("connection close"); }
  std::shared_ptr<viewer::shell::SessionHandle> session;
  // The transfer rows a disconnected session leaves.
  std::vector<viewer::TransferProgress> rows;

 private:
  TranscriptOut& out_;
};

struct TranscriptOptions {
  bool page = true;  // the built-in page source; false: no page configured
  protocol::JsonValue settings = protocol::JsonValue::object();
  std::optional<std::uint64_t> h265_stalled_at;
  bool full_posts = false;
  // Page coordinates scaled by the page's reported scale.
  bool page_scaled = false;
  // Records the window's view_changed calls (flush makes one each time).
  bool view_changed = false;
  // The platform the shell runs as ("macos" reads the renderer for the
  // decoder label; any other passes the caller's label on).
  std::string platform = "macos";
  // The connection the shell talks to (a recording one when none).
  viewer::shell::ConnectionPort* connection = nullptr;
  // The home window, with these account calls and session-window program.
  bool home = false;
  viewer::shell::HomeConfig home_config;
  // The runtime, clipboard, files, file manager, program and home model the
  // actions reach (none: transfer tasks do not run).
  viewer::shell::ActionPorts ports;
};

class ShellTranscript {
 public:
  explicit ShellTranscript(TranscriptOptions options = {})
      : window_(out_), connection_(out_) {
    (void)log_lines();
    viewer::shell::ShellConfig c;
    c.platform = options.platform;
    c.device = "host-1";
    c.device_name = "Studio";
    if (options.page) c.ui_source = viewer::bridge::ui_source_from_env();
    c.connection = options.connection ? options.connection : &connection_;
    c.clock = &clock_;
    c.viewer = viewer::Viewer::parse(options.settings);
    c.h265_stalled_at = options.h265_stalled_at;
    c.page_scaled = options.page_scaled;
    c.capabilities = viewer::bridge::Capabilities::desktop(false);
    c.save = [this](std::string_view device, const viewer::Viewer&, std::optional<std::uint64_t>) {
      out_.add("save " + std::string(device));
    };
    c.offload = [](std::function<void()> job) { job(); };
    c.home = options.home;
    c.home_config = options.home_config;
    c.ports = options.ports;
    // Never this test program started again, nor a real file manager.
    if (!c.ports.open_computers) c.ports.open_computers = [this]() -> Result<void> {
      out_.add("program open_computers");
      return {};
    };
    if (!c.ports.reveal) c.ports.reveal = [this](const std::string& path) -> Result<void> {
      out_.add("program reveal " + path);
      return {};
    };
    shell_ = std::make_unique<viewer::shell::Shell>(std::move(c));
    window_.full_posts = options.full_posts;
    window_.record_view_changed = options.view_changed;
  }

  viewer::shell::Shell& shell() { return *shell_; }
  VirtualClock& clock() { return clock_; }
  RecordingWindow& window() { return window_; }

  // Runs the script and returns the transcript of this run.
  std::string run(std::string_view script) {
    out_ = TranscriptOut();
    std::istringstream in{std::string(script)};
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      out_.add("> " + line);
      const std::size_t mark = log_lines().lines().size();
      step(line);
      const auto logs = log_lines().lines();
      for (std::size_t i = mark; i < logs.size(); ++i) out_.add("log " + trim(logs[i]));
    }
    return out_.text();
  }

 private:
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    std::size_t b = 0;
    while (b < s.size() && s[b] == ' ') ++b;
    return s.substr(b);
  }

  static std::pair<std::string, std::string> split(std::string_view s) {
    const auto sp = s.find(' ');
    if (sp == std::string_view::npos) return {std::string(s), ""};
    return {std::string(s.substr(0, sp)), std::string(s.substr(sp + 1))};
  }

  void step(const std::string& line) {
    namespace bridge = viewer::bridge;
    auto [verb, rest] = split(line);
    if (verb == "origin") {
      origin_ = rest;
    } else if (verb == "page") {
      shell_->page_message(origin_, rest, window_);
    } else if (verb == "flush") {
      shell_->flush(window_);
    } else if (verb == "advance") {
      clock_.advance(std::chrono::milliseconds(std::stoll(rest)));
    } else if (verb == "state") {
      auto [word, more] = split(rest);
      auto [reason_word, detail] = split(more);
      std::optional<bridge::State> state;
      for (int i = 0; i <= 6; ++i)
        if (bridge::state_name(static_cast<bridge::State>(i)) == word) state = static_cast<bridge::State>(i);
      std::optional<bridge::Reason> reason;
      for (int i = 0; i <= 5; ++i)
        if (bridge::reason_name(static_cast<bridge::Reason>(i)) == reason_word) reason = static_cast<bridge::Reason>(i);
      if (!state) throw std::invalid_argument("unknown state " + word);
      shell_->set_state(*state, reason, detail.empty() ? std::nullopt : std::optional<std::string>(detail));
    } else if (verb == "notice") {
      shell_->try_notice(rest);
    } else if (verb == "log") {
      auto [level, text] = split(rest);
      shell_->log(level, text);
    } else if (verb == "audio") {
      shell_->audio_result(rest == "ok" ? std::nullopt : std::optional<std::string>(rest));
    } else if (verb == "keyboard") {
      auto [state, reason] = split(rest);
      shell_->keyboard_capture(state, reason.empty() ? std::nullopt : std::optional<std::string>(reason));
    } else if (verb == "fullscreen") {
      shell_->fullscreen_result(rest == "ok" ? std::nullopt : std::optional<std::string>(rest));
    } else if (verb == "renderer") {
      shell_->set_renderer(rest);
    } else if (verb == "unavailable") {
      shell_->unavailable(rest, window_);
    } else if (verb == "shortcut") {
      std::optional<bridge::Command> command;
      for (int i = 0; i <= 12; ++i)
        if (bridge::command_name(static_cast<bridge::Command>(i)) == rest) command = static_cast<bridge::Command>(i);
      if (!command) throw std::invalid_argument("unknown command " + rest);
      shell_->shortcut(*command, window_);
    } else if (verb == "set") {
      auto [key, json] = split(rest);
      shell_->set(key, protocol::JsonValue::parse(json), window_);
    } else if (verb == "session") {
      if (rest == "on" || rest == "limited") connection_.session = std::make_shared<RecordingSession>(out_, rest == "limited");
      else if (rest == "off") connection_.session = nullptr;
      else throw std::invalid_argument("unknown session " + rest);
    } else if (verb == "apply_all") {
      shell_->apply_all(window_);
    } else if (verb == "control") {
      auto message = protocol::ControlMessage::from_json_bytes(rest);
      if (!message) throw std::invalid_argument("not a control message: " + rest);
      shell_->control(*message);
    } else if (verb == "status") {
      auto [word, text] = split(rest);
      using viewer::Status;
      if (word == "connecting") shell_->status(Status::Connecting{});
      else if (word == "answered") shell_->status(Status::Answered{});
      else if (word == "connected") {
        if (shell_->status(Status::Connected{})) out_.add("result fullscreen");
      }
      else if (word == "reconnecting") shell_->status(Status::Reconnecting{});
      else if (word == "ended") shell_->status(Status::Ended{text});
      else if (word == "path") {
        viewer::PathInfo path;
        path.relayed = text == "relayed";
        path.local = {"host", "192.168.1.20", 50000, "udp"};
        path.remote = {text == "relayed" ? "relay" : "srflx", "203.0.113.7", 47821, "udp"};
        shell_->status(Status::Path{path});
      } else if (word == "timing") {
        if (text == "none") shell_->status(Status::InputTiming{});
        else {
          const auto v = numbers(text);
          shell_->status(Status::InputTiming{std::array<double, 3>{v.at(0), v.at(1), v.at(2)}});
        }
      } else if (word == "fallback") shell_->status(Status::CodecFallback{});
      else throw std::invalid_argument("unknown status " + word);
    } else if (verb == "failed") {
      shell_->connect_failed(rest);
    } else if (verb == "connecting") {
      shell_->connecting(rest == "match");
    } else if (verb == "disconnect") {
      shell_->disconnect(window_);
    } else if (verb == "stats") {
      stats(protocol::JsonValue::parse(rest));
    } else if (verb == "resized") {
      const auto v = numbers(rest);
      shell_->resized(window_, v.at(0), v.at(1));
    } else if (verb == "window") {
      auto [word, more] = split(rest);
      std::optional<protocol::ViewerDisplay> screen;
      if (!more.empty()) {
        const auto v = numbers(more);
        screen = protocol::ViewerDisplay{static_cast<std::uint32_t>(v.at(0)), static_cast<std::uint32_t>(v.at(1)),
                                         v.at(2), static_cast<std::uint32_t>(v.at(3))};
      }
      shell_->window_state(word == "full", screen);
    } else if (verb == "picture") {
      const auto v = numbers(rest);
      const auto r = shell_->picture(v.at(0), v.at(1), v.at(2), v.at(3), v.at(4));
      out_.add("result rect " + fmt_num(r.x) + " " + fmt_num(r.y) + " " + fmt_num(r.width) + " " + fmt_num(r.height));
    } else if (verb == "hello") {
      const auto size = shell_->window_for_hello(rest.empty() ? std::nullopt : std::optional<double>(std::stod(rest)));
      out_.add(size ? "result " + std::to_string(size->first) + " × " + std::to_string(size->second) : "result none");
    } else if (verb == "view_pointer") {
      auto [kind, more] = split(rest);
      const auto v = numbers(more);
      const auto k = kind == "down" ? bridge::PointerKind::Down
                     : kind == "up" ? bridge::PointerKind::Up
                                    : bridge::PointerKind::Move;
      if (shell_->view_pointer(k, static_cast<std::uint8_t>(v.at(0)), window_, v.at(1), v.at(2)))
        out_.add("result handled");
    } else if (verb == "view_wheel") {
      const auto v = numbers(rest);
      if (shell_->view_wheel(window_, v.at(0), v.at(1))) out_.add("result handled");
    } else if (verb == "move_view") {
      shell_->move_view(rest == "on", window_);
    } else if (verb == "pointer") {
      const auto v = numbers(rest);
      const bool pressed = rest.find("pressed") != std::string::npos;
      const bool relative = rest.find("relative") != std::string::npos;
      if (auto deadline = shell_->pointer(pressed, relative, window_, v.at(0), v.at(1)))
        out_.add("result deadline +" +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock_.now()).count()) +
                 " ms");
    } else if (verb == "dwell") {
      if (shell_->dwell_check(window_)) out_.add("result true");
    } else if (verb == "pressed") {
      shell_->stream_pressed(window_);
    } else if (verb == "gone") {
      shell_->pointer_gone(window_);
    } else if (verb == "update_handle") {
      shell_->update_handle(window_);
    } else if (verb == "focus") {
      shell_->window_focus(rest == "on");
    } else if (verb == "home_show") {
      shell_->home()->show();
    } else {
      throw std::invalid_argument("unknown transcript line: " + line);
    }
  }

  static std::vector<double> numbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<double> out;
    for (std::string word; in >> word;) {
      try {
        out.push_back(std::stod(word));
      } catch (const std::invalid_argument&) {
      }
    }
    return out;
  }

  void stats(const protocol::JsonValue& j) {
    viewer::VideoStats v;
    auto num = [&](const char* key) -> std::optional<double> {
      if (!j.contains(key)) return std::nullopt;
      return j.at(key).get<double>();
    };
    v.fps = static_cast<std::uint32_t>(num("fps").value_or(60));
    v.kbps = static_cast<std::uint32_t>(num("kbps").value_or(8000));
    v.losses = static_cast<std::uint64_t>(num("losses").value_or(0));
    v.frames_dropped = static_cast<std::uint64_t>(num("dropped").value_or(0));
    v.rtt_ms = num("rtt");
    v.jitter_ms = num("jitter");
    v.buffer_ms = num("buffer");
    v.host_frame_age_ms = num("host");
    v.fec_recovered = static_cast<std::uint64_t>(num("fec").value_or(0));
    v.loss = num("loss");
    v.target_kbps = static_cast<std::uint32_t>(num("target").value_or(0));
    v.codec = j.contains("h265") ? viewer::Codec::H265 : viewer::Codec::H264;
    const auto presented = num("presented");
    shell_->stats(v, static_cast<std::uint32_t>(num("width").value_or(1920)),
                  static_cast<std::uint32_t>(num("height").value_or(1080)),
                  presented ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*presented)) : std::nullopt,
                  num("audio"), j.contains("decoder") ? j.at("decoder").get<std::string>() : std::string("Software"));
  }

  TranscriptOut out_;
  VirtualClock clock_;
  RecordingWindow window_;
  RecordingConnection connection_;
  std::unique_ptr<viewer::shell::Shell> shell_;
  std::string origin_ = "http://127.0.0.1:47733/";
};

}  // namespace qs::test
