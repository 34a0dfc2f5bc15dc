// The transport against the host's own side: the texts MotionTransport
// writes for `input` and `motion-v1`, delivered in the orders the unordered
// `motion-v1` allows (its frames late, early, reversed or lost), read by the
// host's input-channel readers and applied by its input thread onto the
// recording injector. Whatever the order, edges and checkpoints apply in
// sending order, no motion of an epoch is applied after that epoch's edge,
// relative steps add up to what was sent, and the injector sees the same
// events.
#include "viewer/media/motion_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "host/input/thread.h"
#include "host/session/input_channels.h"
#include "host/session/shared.h"
#include "platform/fake/display_server.h"
#include "platform/fake/input_injector.h"
#include "tests/host/input/support.h"
#include "tests/support/case_name.h"

namespace qs::viewer {
namespace {

namespace session = qs::host::session;

using namespace std::chrono_literals;
using protocol::InputMessage;

const Instant kStart = Instant{} + 1000s;

// One text as sent: on `motion-v1` or on `input`.
struct Sent {
  bool motion = false;
  std::string text;
};

// What the viewer's input task hands the transport in one batch, and when.
struct Batch {
  int at_ms = 0;
  std::vector<InputMessage> messages;
};

// Absolute positions only, each one further right than the last, so that
// the order of applied moves shows at once. Clicks and keys land wherever
// the pointer is (-1, -1).
const std::vector<Batch> kSession = {
    {0, {InputMessage::MouseMove{0.1, 0.1}, InputMessage::MouseMove{0.15, 0.1}}},
    {10, {InputMessage::MouseMove{0.2, 0.2}}},
    {20, {InputMessage::MouseDown{0, -1, -1}}},
    {30, {InputMessage::MouseMove{0.3, 0.3}}},
    {40, {InputMessage::MouseMove{0.35, 0.3}}},
    {50, {InputMessage::MouseUp{0, -1, -1}}},
    {60, {InputMessage::MouseMove{0.4, 0.4}}},
    {110, {}},  // motion stopped: the checkpoint
    {120, {InputMessage::MouseMove{0.45, 0.4}}},
    {130, {InputMessage::KeyDown{"KeyA", "a"}}},
    {140, {InputMessage::KeyUp{"KeyA", "a"}}},
    {150, {InputMessage::MouseMove{0.5, 0.5}}},
    {200, {}},
};

struct Produced {
  std::vector<Sent> sent;
  std::map<double, std::uint64_t> epoch_of_x;  // each position's epoch
  std::map<std::uint64_t, double> last_x;      // each epoch's last position
};

// Per batch as the input task does it: every message, then the motion
// frame, then a due checkpoint.
Produced produce(const std::vector<Batch>& batches) {
  MotionTransport t;
  Produced p;
  for (const auto& b : batches) {
    const Instant now = kStart + std::chrono::milliseconds(b.at_ms);
    for (const auto& m : b.messages) {
      for (auto& o : t.send(m, now)) p.sent.push_back({o.channel == input::Outgoing::Channel::Motion, o.text});
      if (const auto* move = std::get_if<InputMessage::MouseMove>(&m)) {
        p.epoch_of_x[move->x] = t.epoch();
        p.last_x[t.epoch()] = move->x;
      }
    }
    if (auto frame = t.take_motion()) p.sent.push_back({true, *frame});
    if (auto c = t.checkpoint(now)) p.sent.push_back({false, *c});
  }
  return p;
}

std::vector<Sent> only(const std::vector<Sent>& all, bool motion) {
  std::vector<Sent> out;
  for (const auto& s : all)
    if (s.motion == motion) out.push_back(s);
  return out;
}
std::vector<Sent> concat(std::vector<Sent> a, const std::vector<Sent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Delivery {
  const char* name;
  std::vector<Sent> (*order)(const std::vector<Sent>&);
};

const Delivery kDeliveries[] = {
    {"in sending order", [](const std::vector<Sent>& s) { return s; }},
    {"motion frames after everything", [](const std::vector<Sent>& s) { return concat(only(s, false), only(s, true)); }},
    {"motion frames before everything", [](const std::vector<Sent>& s) { return concat(only(s, true), only(s, false)); }},
    {"motion frames lost", [](const std::vector<Sent>& s) { return only(s, false); }},
    {"motion frames reversed among themselves",
     [](const std::vector<Sent>& s) {
       auto frames = only(s, true);
       std::vector<Sent> out;
       for (const auto& m : s) {
         if (!m.motion) {
           out.push_back(m);
         } else {
           out.push_back(frames.back());
           frames.pop_back();
         }
       }
       return out;
     }},
    {"each motion frame overtaken by the next input message",
     [](const std::vector<Sent>& s) {
       std::vector<Sent> out, held;
       for (const auto& m : s) {
         if (m.motion) {
           held.push_back(m);
           continue;
         }
         out.push_back(m);
         out.insert(out.end(), held.begin(), held.end());
         held.clear();
       }
       return concat(out, held);
     }},
};

// What the host's readers hand the input thread, in order.
std::vector<InputMessage> read_on_host(const std::vector<Sent>& delivered) {
  session::MotionTracker tracker;
  session::InputCounters counters;
  std::vector<InputMessage> applied;
  const session::EventSink sink = [&](InputMessage e) { applied.push_back(std::move(e)); };
  for (const auto& s : delivered) {
    if (s.motion) {
      session::take_motion_message(tracker, counters, s.text, sink);
    } else {
      EXPECT_FALSE(session::take_input_message(tracker, counters, s.text, sink)) << "no probe was sent";
    }
  }
  return applied;
}

std::string describe(const platform::fake::Posted& p) {
  if (const auto* m = std::get_if<platform::MouseEvent>(&p))
    return "mouse " + std::to_string(static_cast<int>(m->type)) + " at " + std::to_string(m->x) + "," +
           std::to_string(m->y);
  if (const auto* k = std::get_if<platform::fake::KeyPosted>(&p))
    return "key " + std::to_string(k->code) + (k->press ? " down" : " up");
  return "other";
}

// The events run through the input thread's loop (on this thread, the whole
// queue first) onto the recording injector.
std::vector<std::string> inject(const std::vector<InputMessage>& events) {
  auto injector = std::make_shared<platform::fake::RecordingInjector>();
  auto displays = std::make_shared<platform::fake::FakeDisplayServer>(platform::PixelSize{1000, 1000});
  VirtualClock clock;
  auto [tx, rx] = make_command_channel<qs::host::input::InputCommand>(qs::host::input::kCommandCapacity);
  for (const auto& e : events)
    EXPECT_EQ(tx.try_send(qs::host::input::command::Event{0, e}), SendResult::Sent);
  { auto drop = std::move(tx); }
  qs::host::input::injector_loop(std::move(rx), std::make_shared<std::atomic<std::uint64_t>>(0),
                           qs::host::input::testing::fake_services(injector, displays, clock));
  std::vector<std::string> out;
  for (const auto& p : injector->take_events()) out.push_back(describe(p));
  return out;
}

class Pair : public ::testing::TestWithParam<Delivery> {};

TEST_P(Pair, EdgesAndCheckpointsApplyInOrder) {
  const Produced p = produce(kSession);
  const auto applied = read_on_host(GetParam().order(p.sent));

  std::vector<std::string> discrete;
  double last_x = -1;
  for (const auto& e : applied) {
    if (const auto* move = std::get_if<InputMessage::MouseMove>(&e)) {
      // Never an older position after a newer one.
      EXPECT_GT(move->x, last_x);
      last_x = move->x;
      // A move of epoch E comes after the edge of epoch E - 1 and before
      // the edge of epoch E: the edges before it are exactly E - 1.
      ASSERT_TRUE(p.epoch_of_x.count(move->x)) << move->x;
      EXPECT_EQ(discrete.size() + 1, p.epoch_of_x.at(move->x)) << "move to " << move->x;
      continue;
    }
    // The edge of epoch E (one discrete event each here) comes after the
    // epoch's last position, whichever way it arrived.
    const std::uint64_t epoch = discrete.size() + 1;
    if (p.last_x.count(epoch)) {
      EXPECT_EQ(last_x, p.last_x.at(epoch)) << "edge of epoch " << epoch;
    }
    discrete.push_back(std::string(e.tag()));
  }
  EXPECT_EQ(discrete, (std::vector<std::string>{"md", "mu", "kd", "ku"}));
  // The checkpoint brings the final position even without motion frames.
  EXPECT_EQ(last_x, 0.5);

  // The host injects the same whatever the delivery.
  static const std::vector<std::string> in_order = inject(read_on_host(p.sent));
  EXPECT_EQ(inject(applied), in_order);
}

// Relative motion, with a switch to an absolute position and back: the host
// turns the running totals into steps.
const std::vector<Batch> kRelativeSession = {
    {0, {InputMessage::MouseRelative{1, 0}, InputMessage::MouseRelative{2, 0}}},
    {10, {InputMessage::MouseRelative{3, 1}}},
    {20, {InputMessage::MouseDown{0, -1, -1}}},
    {30, {InputMessage::MouseRelative{-2, 0}}},
    {80, {}},
    {90, {InputMessage::MouseRelative{5, 5}}},
    {100, {InputMessage::MouseUp{0, -1, -1}}},
    {110, {InputMessage::MouseRelative{1, 1}}},
    {120, {InputMessage::MouseMove{0.5, 0.5}}},
    {130, {InputMessage::MouseRelative{2, 2}}},
    {140, {InputMessage::KeyDown{"KeyA", "a"}}},
    {150, {InputMessage::MouseRelative{4, 0}}},
    {200, {}},
};

struct Totals {
  double dx = 0;
  double dy = 0;
  friend bool operator==(const Totals&, const Totals&) = default;
};

TEST_P(Pair, RelativeStepsAddUpToWhatWasSentAtEachEdge) {
  // What was sent as relative motion before each discrete event, and in all.
  std::vector<Totals> expected;
  Totals sent;
  for (const auto& b : kRelativeSession) {
    for (const auto& m : b.messages) {
      if (const auto* step = std::get_if<InputMessage::MouseRelative>(&m)) {
        sent.dx += step->dx;
        sent.dy += step->dy;
      } else if (!std::holds_alternative<InputMessage::MouseMove>(m)) {
        expected.push_back(sent);
      }
    }
  }
  expected.push_back(sent);

  std::vector<Totals> seen;
  Totals applied;
  bool absolute_seen = false;
  for (const auto& e : read_on_host(GetParam().order(produce(kRelativeSession).sent))) {
    if (const auto* step = std::get_if<InputMessage::MouseRelative>(&e)) {
      applied.dx += step->dx;
      applied.dy += step->dy;
    } else if (const auto* move = std::get_if<InputMessage::MouseMove>(&e)) {
      EXPECT_EQ(seen.size(), 2u) << "the position belongs between the release and the key";
      EXPECT_EQ(move->x, 0.5);
      absolute_seen = true;
    } else {
      seen.push_back(applied);
    }
  }
  seen.push_back(applied);
  EXPECT_TRUE(absolute_seen);
  EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(Orders, Pair, ::testing::ValuesIn(kDeliveries),
                         [](const auto& info) { return test::case_name(info.index, info.param.name); });

TEST(PairInOrder, InjectedAtTheEdgesPositions) {
  // Moves coalesce in the input thread's queue: one per epoch (on a
  // 1000 × 1000 display), then the press, release or key where the pointer
  // stands; 5 moved, 1 left down, 6 left dragged, 2 left up.
  EXPECT_EQ(inject(read_on_host(produce(kSession).sent)),
            (std::vector<std::string>{"mouse 5 at 200.000000,200.000000", "mouse 1 at 200.000000,200.000000",
                                      "mouse 6 at 350.000000,300.000000", "mouse 2 at 350.000000,300.000000",
                                      "mouse 5 at 450.000000,400.000000", "key 0 down", "key 0 up",
                                      "mouse 5 at 500.000000,500.000000"}));
}

}  // namespace
}  // namespace qs::viewer
