// The deadline timer of base/strand.h.
#include "base/strand.h"

#include <boost/asio/post.hpp>

namespace qs {

void DeadlineTimer::set(std::optional<Instant> at) {
  if (at == deadline_) return;
  cancel();
  deadline_ = at;
  if (!at) return;
  std::weak_ptr<DeadlineTimer> weak = shared_from_this();
  // Shared with the callback because schedule returns the id only after the callback has been
  // built.
  auto id = std::make_shared<Clock::TimerId>();
  *id = clock_.schedule(*at, [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->executor_, [weak, id] {
      auto me = weak.lock();
      if (!me || me->timer_ != *id) return;  // replaced or cancelled meanwhile
      // Cleared before on_due_ runs, so that the callback can set a next deadline; set() would
      // ignore one equal to a stale deadline_.
      me->timer_.reset();
      me->deadline_.reset();
      me->on_due_();
    });
  });
  timer_ = *id;
}

void DeadlineTimer::cancel() {
  if (timer_) clock_.cancel(*timer_);
  timer_.reset();
  deadline_.reset();
}

}  // namespace qs
