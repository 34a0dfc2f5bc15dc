// The impairment model.
#include "tools/impair/impairment.h"

#include <algorithm>

namespace qs::impair {

bool Impairment::clean() const {
  return loss <= 0 && burst_enter <= 0 && delay == Duration::zero() && jitter == Duration::zero() && rate_kbps == 0;
}

std::uint64_t SeededRandom::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::optional<Instant> ImpairmentModel::admit(Instant now, std::size_t bytes) {
  ++stats_.admitted;
  // Every draw happens for every packet, so that changing one setting does
  // not shift the decisions of the others.
  const double chain_draw = random_.uniform();
  const double loss_draw = random_.uniform();
  const double jitter_draw = random_.uniform();
  // The chain moves before the loss draw is judged, so a packet that enters the bad state already
  // faces `burst_loss`. Draws lie in [0, 1), so with `<` a probability of 0 never fires and 1
  // always does.
  bad_ = bad_ ? !(chain_draw < settings_.burst_leave) : chain_draw < settings_.burst_enter;
  if (loss_draw < (bad_ ? settings_.burst_loss : settings_.loss)) {
    ++stats_.lost;
    return std::nullopt;
  }

  Instant sent = now;
  if (settings_.rate_kbps > 0) {
    const Instant start = link_free_ ? std::max(now, *link_free_) : now;
    // The wait counts only the time until the link is free, and a wait equal to the limit still
    // passes. A dropped packet leaves `link_free_` alone.
    if (start - now > settings_.queue_limit) {
      ++stats_.queue_dropped;
      return std::nullopt;
    }
    // 1250 bytes at 1000 kbps are 10000 bits over 1000000 per second, so the link is taken for 10
    // ms.
    const auto wire = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(double(bytes) * 8 / (double(settings_.rate_kbps) * 1000)));
    link_free_ = start + wire;
    sent = *link_free_;
  }
  const auto jitter =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(settings_.jitter) * jitter_draw);
  Instant delivery = sent + settings_.delay + jitter;
  // Raises an early delivery to the previous one, so equal instants can occur.
  if (!settings_.reorder && last_delivery_) delivery = std::max(delivery, *last_delivery_);
  last_delivery_ = delivery;
  return delivery;
}

}  // namespace qs::impair
