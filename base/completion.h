// Completion handlers of the operations of ours that wait (queue receive
// and send, watch waits, clock sleeps, blocking-pool jobs). They always
// complete by posting to the handler's executor, never inline.
//
// An operation first holds its handler as an `Initiated`, on the thread that
// starts it, while the handler's context is running. Most operations finish
// right there (a send with room, a receive with a value waiting): the handler
// is posted at once, and Asio's own queue keeps it until it runs or drops it
// when the context ends. Only an operation that must wait parks the handler,
// turning it into a `Completion`, before it stores it anywhere another thread
// could complete it from.
//
// A parked handler may be completed from another thread (the clock's timer
// thread, a blocking-pool thread) after its execution context has ended. The
// context therefore keeps a registry of the handlers parked on it: when it
// shuts down it drops each of them while it still exists, as Asio drops its
// own pending operations, and a completion or destruction that comes later
// finds nothing left to post and touches nothing of the context. A handler
// whose awaiting frame is still in use elsewhere (a blocking-pool job reads
// its function and captures from that frame) cannot be dropped: it is
// orphaned instead and, when its operation ends, kept for the rest of the
// process without running or being destroyed.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace qs::detail {

// One handler pending on a context.
class PendingHandler {
 public:
  virtual ~PendingHandler() = default;
  // Drops the handler and its hold on the context; called while the context
  // shuts down, when nothing will ever run it.
  virtual void abandon() = 0;
};

// Keeps an orphaned handler and its executor for the rest of the process:
// destroying either would reach the ended context.
void keep_forever(void* object);

// Completion's constructor tag for operations whose awaiting frame stays in
// use until they complete.
struct OrphanOnShutdown {};

// The handlers pending on one execution context (an Asio service, so every
// context has its own and ends it first thing in its shutdown).
class PendingRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = PendingRegistry;
  static inline boost::asio::execution_context::id id;

  explicit PendingRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

  // The registry of the context `ex` runs on.
  static PendingRegistry& of(const boost::asio::any_io_executor& ex);

  // False once the context has begun to shut down: the caller then keeps its
  // handler to itself, as nothing will run it.
  bool add(const std::shared_ptr<PendingHandler>& p);
  void remove(PendingHandler* p);

 private:
  void shutdown() override;

  std::mutex mu_;
  std::unordered_map<PendingHandler*, std::shared_ptr<PendingHandler>> pending_;
  bool down_ = false;
};

template <class... Args>
class Initiated;

// A parked handler, enrolled in its context's registry for as long as it is
// pending. Made by `Initiated::park`.
template <class... Args>
class Completion {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, Args...)>;

  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) = delete;

  // A handler never completed is dropped here, while its context is known
  // to exist: it stays in the registry until it has been destroyed, so a
  // context shutting down meanwhile waits for it.
  ~Completion() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    if (st_->orphaned) {
      st_->bury();
      return;
    }
    st_->h.reset();
    st_->work.reset();
    st_->leave();
  }

  // Where the operation hooks its cancellation. The type-erased handler has
  // a slot of its own, chained to the original one: only this slot may be
  // assigned, the original belongs to the erased handler now.
  boost::asio::cancellation_slot cancellation_slot() const {
    return boost::asio::get_associated_cancellation_slot(*st_->h);
  }

  // Posts the handler with these arguments to its executor, unless its
  // context has ended meanwhile. The counted executor (`work`) travels inside
  // the posted function and is released with it, on the executor's own
  // thread; the completing thread, often another one, posts through an
  // uncounted copy and touches the executor's context for the last time
  // inside post(). Were the count released here after post() returned, the
  // handler could already have run and its owner ended the context, and the
  // release would write into freed memory.
  void complete(boost::system::error_code ec, Args... args) && {
    auto st = std::move(st_);
    std::lock_guard lock(st->mu);
    if (!st->h) return;  // the context ended first: nothing will run it
    if (st->orphaned) {
      st->bury();
      return;
    }
    auto target = boost::asio::prefer(*st->work, boost::asio::execution::outstanding_work.untracked);
    boost::asio::post(target, [work = std::move(*st->work), h = Handler(std::move(*st->h)), ec,
                               ... args = std::move(args)]() mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec, std::move(args)...);
    });
    st->h.reset();
    st->work.reset();
    st->leave();
  }

 private:
  friend class Initiated<Args...>;

  // Enrols `h` before returning: whatever stores the completion afterwards
  // is covered by the context's shutdown.
  Completion(bool orphan_on_shutdown, const boost::asio::any_io_executor& handler_ex, Handler h)
      : st_(std::make_shared<State>()) {
    auto ex = boost::asio::prefer(handler_ex, boost::asio::execution::outstanding_work.tracked);
    auto& registry = PendingRegistry::of(ex);
    st_->work.emplace(std::move(ex));
    // Asio 1.26's any_completion_handler must never be move-assigned: it is
    // only ever constructed in place.
    st_->h.emplace(std::move(h));
    st_->orphan_on_shutdown = orphan_on_shutdown;
    if (registry.add(st_)) st_->registry = &registry;
  }

  struct State final : PendingHandler {
    std::mutex mu;
    std::optional<boost::asio::any_io_executor> work;
    std::optional<Handler> h;
    PendingRegistry* registry = nullptr;  // while registered
    bool orphan_on_shutdown = false;
    bool orphaned = false;

    // With `mu` held, once orphaned.
    void bury() {
      if (h) keep_forever(new Handler(std::move(*h)));
      if (work) keep_forever(new boost::asio::any_io_executor(std::move(*work)));
      h.reset();
      work.reset();
    }

    // With `mu` held.
    void leave() {
      if (registry) registry->remove(this);
      registry = nullptr;
    }
    void abandon() override {
      // Taken out under the lock, destroyed after it: destroying a handler
      // can end the object that owns this completion, whose destructor then
      // takes the same lock. The context is still shutting down meanwhile.
      std::optional<Handler> dropped;
      std::optional<boost::asio::any_io_executor> released;
      {
        std::lock_guard lock(mu);
        registry = nullptr;
        if (orphan_on_shutdown) {
          orphaned = true;
          return;
        }
        if (h) dropped.emplace(std::move(*h));
        h.reset();
        released = std::move(work);
        work.reset();
      }
    }
  };

  std::shared_ptr<State> st_;
};

// A handler inside the initiation of one of our operations, on the thread
// that starts it while the handler's context runs. It is either completed
// there and then, or parked. Never store one where another thread, or a later
// turn of this one, could complete or destroy it: park it first.
template <class... Args>
class Initiated {
 public:
  using Handler = typename Completion<Args...>::Handler;

  template <class H>
  explicit Initiated(H&& h)
      : ex_(boost::asio::get_associated_executor(h, boost::asio::system_executor())), h_(std::forward<H>(h)) {}
  Initiated(Initiated&&) noexcept = default;
  Initiated& operator=(Initiated&&) = delete;

  // Posts the handler with these arguments to its executor. The context is
  // running, so the post is counted as its work until the handler runs, and
  // dropped with the context's other queued work should it end first.
  void complete(boost::system::error_code ec, Args... args) && {
    boost::asio::post(ex_, [h = Handler(std::move(h_)), ec, ... args = std::move(args)]() mutable {
      std::move(h)(ec, std::move(args)...);
    });
  }

  // The handler enrolled in its context's registry, to be stored until the
  // operation completes it.
  Completion<Args...> park() && { return Completion<Args...>(false, ex_, std::move(h_)); }
  // The same for an operation whose awaiting frame stays in use until it
  // completes: on shutdown its handler is orphaned rather than dropped.
  Completion<Args...> park(OrphanOnShutdown) && { return Completion<Args...>(true, ex_, std::move(h_)); }

 private:
  boost::asio::any_io_executor ex_;  // the handler's own, uncounted
  Handler h_;
};

}  // namespace qs::detail
