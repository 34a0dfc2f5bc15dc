/*
 * Turns input events into channel texts while tracking the current epoch. `motion` updates the
 * running snapshot and sets the checkpoint time; `take_motion` and `checkpoint` hand the snapshot
 * out, and `edge` writes it a last time and clears it for the next epoch.
 */
#include "viewer/media/motion_transport.h"

#include <cmath>
#include <utility>
#include <variant>

namespace qs::viewer {

using qs::input::Motion;
using qs::input::PointerMode;
using Channel = input::Outgoing::Channel;

std::vector<input::Outgoing> MotionTransport::send(protocol::InputMessage message, Instant now) {
  std::vector<input::Outgoing> out;
  if (!started_) {
    started_ = true;
    out.push_back({Channel::Input, edge(std::nullopt)});
  }
  std::vector<input::Outgoing> edges;
  if (std::holds_alternative<protocol::InputMessage::Probe>(message)) {
    std::string text;
    message.serialize(text);
    out.push_back({Channel::Input, std::move(text)});
  } else if (const auto* move = std::get_if<protocol::InputMessage::MouseMove>(&message)) {
    edges = motion(false, now, move->x, move->y);
  } else if (const auto* step = std::get_if<protocol::InputMessage::MouseRelative>(&message)) {
    edges = motion(true, now, step->dx, step->dy);
  } else {
    out.push_back({Channel::Input, edge(std::move(message))});
  }
  for (auto& e : edges) out.push_back(std::move(e));
  return out;
}

std::optional<std::string> MotionTransport::take_motion() {
  if (!unsent_) return std::nullopt;
  std::string text = qs::input::write_motion(*unsent_);
  unsent_.reset();
  return text;
}

std::optional<std::string> MotionTransport::checkpoint(Instant now) {
  if (!checkpoint_at_ || now < *checkpoint_at_) return std::nullopt;
  checkpoint_at_.reset();
  if (!last_) return std::nullopt;
  // The checkpoint carries this same snapshot, so sending it as motion too would be redundant.
  unsent_.reset();
  return qs::input::write_checkpoint(qs::input::Checkpoint{*last_});
}

std::string MotionTransport::edge(std::optional<protocol::InputMessage> event) {
  checkpoint_at_.reset();
  // Written before the state below changes, since the text needs the closing epoch's number and
  // snapshot.
  std::string text = qs::input::write_edge(qs::input::Edge{epoch_, last_, std::move(event)});
  ++epoch_;
  last_.reset();
  unsent_.reset();
  return text;
}

std::vector<input::Outgoing> MotionTransport::motion(bool relative, Instant now, double x, double y) {
  std::vector<input::Outgoing> out;
  const PointerMode mode = relative ? PointerMode::Relative : PointerMode::Absolute;
  // Steps (3, 0) and (2, 1) add up to (5, 1); after an edge or a change of mode the sum starts
  // afresh.
  const bool adds = last_ && last_->mode == mode && relative;
  const double new_x = adds ? last_->x + x : x;
  const double new_y = adds ? last_->y + y : y;
  // Tested before any change, so an ignored move neither closes the epoch nor delays the
  // checkpoint.
  if (!std::isfinite(new_x) || !std::isfinite(new_y)) return out;

  // Must precede `next`: the edge advances the epoch and clears `last_`, so numbering restarts at
  // 1.
  if (last_ && last_->mode != mode) out.push_back({Channel::Input, edge(std::nullopt)});
  Motion next{epoch_, last_ ? last_->seq + 1 : 1, mode, new_x, new_y};
  last_ = next;
  unsent_ = next;
  checkpoint_at_ = now + kCheckpointDelay;
  return out;
}

}  // namespace qs::viewer
