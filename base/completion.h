// A type-erased completion handler together with the executor it must
// resume on. Operations of ours that wait (queue receive and send, clock
// sleeps) keep one while pending and complete it by posting, never inline.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <utility>

namespace qs::detail {

template <class... Args>
class Completion {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, Args...)>;

  template <class H>
  explicit Completion(H&& h)
      : ex_(boost::asio::prefer(
            boost::asio::any_io_executor(boost::asio::get_associated_executor(h, boost::asio::system_executor())),
            boost::asio::execution::outstanding_work.tracked)) {
    // Asio 1.26's any_completion_handler must never be move-assigned: it is
    // only ever constructed in place.
    h_.emplace(std::forward<H>(h));
  }
  Completion(Completion&&) noexcept = default;

  // Where the operation hooks its cancellation. The type-erased handler has
  // a slot of its own, chained to the original one: only this slot may be
  // assigned, the original belongs to the erased handler now.
  boost::asio::cancellation_slot cancellation_slot() const {
    return boost::asio::get_associated_cancellation_slot(*h_);
  }
  Completion& operator=(Completion&&) = delete;

  // Posts the handler with these arguments to its executor. The counted
  // executor (`work`) travels inside the posted function and is released
  // with it, on the executor's own thread; the completing thread, often
  // another one, posts through an uncounted copy and touches the
  // executor's context for the last time inside post(). Were the count
  // released here after post() returned, the handler could already have
  // run and its owner ended the context, and the release would write into
  // freed memory.
  void complete(boost::system::error_code ec, Args... args) && {
    auto target = boost::asio::prefer(ex_, boost::asio::execution::outstanding_work.untracked);
    boost::asio::post(target, [work = std::move(ex_), h = Handler(std::move(*h_)), ec,
                               ... args = std::move(args)]() mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec, std::move(args)...);
    });
    h_.reset();
  }

 private:
  boost::asio::any_io_executor ex_;
  std::optional<Handler> h_;
};

}  // namespace qs::detail
