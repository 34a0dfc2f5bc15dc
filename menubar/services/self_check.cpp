/*
 * Drives the host agent's scripted controller run and compares what the system lists with the
 * expected sequence. check_controllers runs check_controller_kind for each kind and stops at the
 * first failure. That check opens a socket, starts the agent on it, and polls the controller list
 * until the agent ends, decoding input reports into control names. The sequence seen must equal
 * expected_controls exactly, after which the list must shrink back to its earlier size.
 */
#include "menubar/services/self_check.h"

#include <signal.h>

#include "base/clock_wait.h"
#include "base/process.h"
#include "protocol/pad.h"

namespace qs::menubar {
namespace {

using namespace std::chrono_literals;
namespace wire = protocol::pad;

constexpr auto kPoll = 10ms;
constexpr auto kGoneWithin = 8s;
constexpr auto kGonePoll = 50ms;

std::vector<platform::ListedController> listed(const SelfCheckPlatform& p, const std::string& name) {
  std::vector<platform::ListedController> out;
  for (auto& c : p.controllers->controllers())
    if (c.product_category == name) out.push_back(std::move(c));
  return out;
}

// A stick axis as the system reports it: -1 to 1, y growing upwards.
float axis(std::int16_t v) {
  // -32768 / 32767 falls slightly below -1, hence the clamp.
  const float f = static_cast<float>(v) / 32767.0f;
  return f < -1.0f ? -1.0f : f > 1.0f ? 1.0f : f;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "+") + n;
  return out;
}

std::string as_list(const std::vector<std::string>& states) {
  std::string out = "[";
  for (std::size_t i = 0; i < states.size(); ++i) out += (i ? ", \"" : "\"") + states[i] + "\"";
  return out + "]";
}

}  // namespace

std::vector<std::string> expected_controls(const std::string& kind) {
  std::vector<std::string> out = {"A",    "B",  "X",  "Y",  "LB",   "RB",   "LT",   "RT",
                                  "view", "menu", "LS", "RS", "up", "down", "left", "right",
                                  "left stick right", "left stick up", "right stick right", "right stick up"};
  // Index 8 is "view", so the other kind expects 19 states instead of 20. Inserting a name before
  // it would shift this index.
  if (kind != "xbox") out.erase(out.begin() + 8);
  return out;
}

std::vector<std::string> pressed_controls(const platform::ListedController& c) {
  std::optional<wire::PadState> state;
  // The two kinds lay out their reports differently, so the product category picks the decoder.
  if (c.product_category == "DualShock 4") state = wire::read_playstation_report(c.input_report);
  else state = wire::read_xbox_report(c.input_report);
  // An unreadable report counts as nothing pressed, which the polling loop skips.
  if (!state) return {};
  using namespace wire::button;
  const auto b = state->buttons;
  const auto on = [&](std::uint16_t bit) { return (b & bit) != 0; };
  const float lx = axis(state->lx), ly = axis(state->ly), rx = axis(state->rx), ry = axis(state->ry);
  // The names must match those in expected_controls, since the two are compared as strings.
  // "other" is in no expected list, so a home press or a stick pushed left or down makes the check
  // fail.
  const std::pair<const char*, bool> table[] = {
      {"A", on(kA)},
      {"B", on(kB)},
      {"X", on(kX)},
      {"Y", on(kY)},
      {"LB", on(kLeftShoulder)},
      {"RB", on(kRightShoulder)},
      {"LT", state->lt > 0},
      {"RT", state->rt > 0},
      {"view", on(kBack)},
      {"menu", on(kStart)},
      {"LS", on(kLeftStick)},
      {"RS", on(kRightStick)},
      {"up", on(kUp)},
      {"down", on(kDown)},
      {"left", on(kLeft)},
      {"right", on(kRight)},
      {"left stick right", lx > 0.9f},
      {"left stick up", ly > 0.9f},
      {"right stick right", rx > 0.9f},
      {"right stick up", ry > 0.9f},
      {"other", on(kHome) || lx < -0.5f || ly < -0.5f || rx < -0.5f || ry < -0.5f},
  };
  std::vector<std::string> out;
  for (const auto& [name, pressed] : table)
    if (pressed) out.emplace_back(name);
  return out;
}

std::optional<std::string> check_controller_kind(const SelfCheckPlatform& p, const std::string& kind,
                                                 const std::string& name) {
  auto socket = p.bridge->open();
  if (!socket)
    return "no controllers here (" + p.bridge->unavailable() + ", entitled: " + (p.bridge->entitled() ? "true" : "false") +
           ")";
  // Controllers of the same name may already be connected, so appearing and leaving are judged
  // against this count. It has to be taken before the agent starts.
  const std::size_t before = listed(p, name).size();

  auto null_device = open_dev_null();
  if (!null_device) return "the host did not start: " + null_device.error().to_string();
  SpawnOptions options;
  options.argv = {platform::host_program(*p.bundle), "controller-check", kind};
  options.search_path = false;
  options.env = environment_with({{std::string(PadBridge::kEnvironmentKey), "fd:0"}});
  // The socket becomes the child's descriptor 0, matching the "fd:0" in its environment, and its
  // standard output is discarded.
  options.fds = {{0, socket->get()}, {1, null_device->get()}};
  auto child = spawn(options);
  // Drops the app's copy of the host end. While it stayed open, the agent's exit would not end the
  // stream, and the bridge would keep the controller plugged in.
  socket.reset();
  if (!child) return "the host did not start: " + child.error().to_string();

  bool seen = false;
  std::vector<std::string> states;
  for (;;) {
    auto ended = child->try_wait();
    // Leaves the loop when the child has ended or its state cannot be read; wait() below settles
    // which.
    if (!ended || *ended) break;
    const auto list = listed(p, name);
    if (list.size() == before + 1) seen = true;
    std::vector<std::string> names;
    for (const auto& c : list)
      for (auto& n : pressed_controls(c)) names.push_back(std::move(n));
    const std::string state = joined(names);
    // Records changes only: polls reading "A", "A", "", "B" give the two states A and B. Controls
    // held together form one state such as "A+B", which matches no expected entry.
    if (!state.empty() && (states.empty() || states.back() != state)) states.push_back(state);
    block_until(*p.clock, p.clock->now() + kPoll);
  }
  auto status = child->wait();
  // The agent's own failure is reported first, as the observations below mean little without a
  // completed run.
  if (!status || !status->success()) return std::string("the host reported no controller");
  if (!seen) return "the controller did not appear as " + name;
  if (states != expected_controls(kind)) return "macOS saw " + as_list(states);

  const Instant deadline = p.clock->now() + kGoneWithin;
  for (;;) {
    // The bridge unplugs on its own thread after the stream ends, so the controller may linger
    // briefly. The list is checked before the deadline, which gives it one last look after the
    // final pause.
    if (listed(p, name).size() == before) return std::nullopt;
    if (p.clock->now() > deadline) return std::string("the controller stayed after the host ended");
    block_until(*p.clock, p.clock->now() + kGonePoll);
  }
}

int check_controllers(const SelfCheckPlatform& p, std::ostream& out) {
  static const std::pair<const char*, const char*> kKinds[] = {{"xbox", "Xbox One"}, {"ps", "DualShock 4"}};
  for (const auto& [kind, name] : kKinds) {
    if (auto reason = check_controller_kind(p, kind, name)) {
      out << "FAIL " << kind << ": " << *reason << "\n" << std::flush;
      return 1;
    }
  }
  out << "PASS\n" << std::flush;
  return 0;
}

}  // namespace qs::menubar
