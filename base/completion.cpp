#include "base/completion.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <mutex>
#include <vector>

namespace qs::detail {

void keep_forever(void* object) {
  // Reachable from here, so leak checkers see them as kept, not lost.
  static auto* mu = new std::mutex;
  static auto* kept = new std::vector<void*>;
  std::lock_guard lock(*mu);
  kept->push_back(object);
}

PendingRegistry& PendingRegistry::of(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<PendingRegistry>(ctx);
}

bool PendingRegistry::add(const std::shared_ptr<PendingHandler>& p) {
  std::lock_guard lock(mu_);
  if (down_) return false;
  pending_.emplace(p.get(), p);
  return true;
}

void PendingRegistry::remove(PendingHandler* p) {
  std::lock_guard lock(mu_);
  pending_.erase(p);
}

void PendingRegistry::shutdown() {
  std::vector<std::shared_ptr<PendingHandler>> left;
  {
    std::lock_guard lock(mu_);
    down_ = true;
    left.reserve(pending_.size());
    for (auto& [raw, p] : pending_) left.push_back(std::move(p));
    pending_.clear();
  }
  // Each waits for a completion or destruction already under way on another
  // thread, which relies on the context until it has finished.
  for (auto& p : left) p->abandon();
}

}  // namespace qs::detail
