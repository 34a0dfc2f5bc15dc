// A value of the whole process, handed in by its first user and then shared
// by every caller for the life of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace qs {

// A process-wide cell whose first caller hands in the initial value; a value
// handed in later is dropped. Every caller gets the same shared state (the
// value behind its own lock).
template <class T>
class FirstHandIn {
 public:
  struct State {
    std::mutex lock;
    T value;
    explicit State(T v) : value(std::move(v)) {}
  };

  std::shared_ptr<State> get(T initial) {
    std::lock_guard guard(mutex_);
    if (!state_) state_ = std::make_shared<State>(std::move(initial));
    return state_;
  }
  // The state once created, else null.
  std::shared_ptr<State> existing() const {
    std::lock_guard guard(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<State> state_;
};

}  // namespace qs
