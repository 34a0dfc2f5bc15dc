// Offer and answer: the viewer always offers, the host answers. Copies of an
// answered offer get the same answer again; a failed first offer ends the
// session, a failed re-offer (an ICE restart) keeps it.
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "host/agent/agent.h"
#include "protocol/log_text.h"

namespace qs::host::agent {
namespace {

constexpr std::string_view kFecGroup = "a=ssrc-group:FEC ";
constexpr std::string_view kFecFrGroup = "a=ssrc-group:FEC-FR ";

// Queues the answer behind what the session has queued, without waiting: on
// a full queue it waits in the queue's line, ahead of anything queued later,
// while the loop goes on taking messages. Without a receiver it is dropped.
void queue_answer(Sender<protocol::SignalMessage>& answers, const std::string& session_id, std::string sdp) {
  protocol::SignalMessage answer(protocol::signal::Answer{"host", session_id, std::move(sdp)});
  answers.async_send(std::move(answer), asio::detached);
}

// Steps 3 to 7: the peer connection takes the offer and gives its answer.
Task<Result<std::string>> negotiate(ViewerSession& session, CurrentSession& current, const std::string& offer) {
  if (auto parsed = session.parse_offer(offer); !parsed) co_return fail(std::move(parsed).error());
  if (auto r = co_await session.set_remote_offer(offer); !r) co_return fail(std::move(r).error().context("set remote offer"));
  current.remote_description_set = true;
  auto answer = co_await session.create_answer();
  if (!answer) co_return fail(std::move(answer).error().context("create answer"));
  if (auto r = co_await session.set_local_answer(*answer); !r)
    co_return fail(std::move(r).error().context("set local answer"));
  co_return std::move(*answer);
}

Task<void> end_failed_first_offer(std::optional<CurrentSession>& slot, SignalingHandle& signaling) {
  const std::string id = slot->id();
  const protocol::SignalMessage bye(protocol::signal::Bye{"host", id});
  co_await agent::send(signaling, bye);
  CurrentSession ended = std::move(*slot);
  slot.reset();
  signaling.security.forget(id);
  co_await ended.session->close();
}

Task<void> handle_offer(std::optional<CurrentSession>& slot, SignalingHandle& signaling,
                        Sender<protocol::SignalMessage>& answers, std::string offer) {
  CurrentSession& current = *slot;
  const bool re_offer = current.remote_description_set;
  if (current.last_exchange && current.last_exchange->first == offer) {
    const log::Field bytes = log::field("bytes", offer.size());
    if (log::enabled(kSessionTarget, log::Level::debug))
      log::emit(log::Level::debug, kSessionTarget, "repeated offer; answering again", {&bytes, 1});
    queue_answer(answers, current.id(), current.last_exchange->second);
    co_return;
  }
  auto answer = co_await negotiate(*current.session, current, offer);
  if (!answer) {
    const std::string why = protocol::escape_for_log(answer.error().to_string());
    if (re_offer) {
      QS_WARN(kTarget, "re-offer (ICE restart) failed, keeping the session: {}", why);
      co_return;
    }
    QS_WARN(kTarget, "offer handling failed: {}", why);
    co_await end_failed_first_offer(slot, signaling);
    co_return;
  }
  std::string sent = rewrite_fec_group(*answer);
  current.last_exchange.emplace(std::move(offer), sent);
  queue_answer(answers, current.id(), std::move(sent));
  if (!current.events_started) {
    current.events_started = true;
    current.session->start_events();
  }
  auto pending = std::move(current.pending_candidates);
  current.pending_candidates.clear();
  for (auto& candidate : pending) {
    auto add = add_remote_candidate(current, std::move(candidate));
    co_await std::move(add);
  }
}

}  // namespace

std::string rewrite_fec_group(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size() + 16);
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = sdp.find(kFecGroup, from);
    if (at == std::string_view::npos) break;
    out.append(sdp.substr(from, at - from));
    out.append(kFecFrGroup);
    from = at + kFecGroup.size();
  }
  out.append(sdp.substr(from));
  return out;
}

Task<void> add_remote_candidate(CurrentSession& current, protocol::IceCandidateInit candidate) {
  if (!current.remote_description_set) {
    // Kept until the offer is applied; beyond the cap they are dropped.
    if (current.pending_candidates.size() < kMaxPendingCandidates)
      current.pending_candidates.push_back(std::move(candidate));
    co_return;
  }
  auto added = co_await current.session->add_candidate(candidate);
  if (!added)
    QS_WARN(kSessionTarget, "ignoring remote candidate: {}", protocol::escape_for_log(added.error().to_string()));
}

Task<void> answer_offer(std::optional<CurrentSession>& slot, SignalingHandle& signaling,
                        Sender<protocol::SignalMessage>& answers, protocol::SignalMessage message) {
  if (!slot) co_return;
  if (auto* offer = std::get_if<protocol::signal::Offer>(&message)) {
    std::string sdp = std::move(offer->sdp);
    auto step = handle_offer(slot, signaling, answers, std::move(sdp));
    co_await std::move(step);
  } else if (auto* ice = std::get_if<protocol::signal::Ice>(&message)) {
    protocol::IceCandidateInit candidate = std::move(ice->candidate);
    auto add = add_remote_candidate(*slot, std::move(candidate));
    co_await std::move(add);
  }
}

}  // namespace qs::host::agent
