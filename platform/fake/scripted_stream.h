// What the fake capture streams share: the output handler the code under
// test registers, its stop callback, and the started / stopped / released
// flags the test reads. The test delivers samples and stops on its own
// thread; the handle the code under test holds drives the other steps, and
// the fake stream outlives that handle so that a released stream can still
// be looked at.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "platform/screen_capture.h"

namespace qs::platform::fake {

template <class Sample, OutputType kDefaultType>
class ScriptedStream {
 public:
  using Output = std::function<void(const Sample&, OutputType)>;

  // Delivers one sample to the output handler (when one is registered and
  // the stream runs); false when it was not delivered.
  bool deliver(const Sample& sample, OutputType type = kDefaultType) {
    Output out;
    {
      std::lock_guard lock(mu_);
      if (!started_ || stopped_ || !output_) return false;
      out = output_;
    }
    out(sample, type);
    return true;
  }

  // The framework reports that the stream stopped with an error.
  void report_stopped(const std::string& error) {
    StreamStopped cb;
    {
      std::lock_guard lock(mu_);
      cb = stopped_cb_;
    }
    if (cb) cb(error);
  }

  bool started() const { return started_.load(); }
  bool stopped() const { return stopped_.load(); }
  bool released() const { return released_.load(); }

  // ---- set by the fake framework when it creates the stream ----
  void script(StreamStopped stopped, bool refuse_output, std::optional<std::string> fail_start) {
    std::lock_guard lock(mu_);
    stopped_cb_ = std::move(stopped);
    refuse_output_ = refuse_output;
    fail_start_ = std::move(fail_start);
  }

  // ---- the steps of the handle the code under test holds ----
  Result<void> attach_output(Output handler, const char* refusal) {
    std::lock_guard lock(mu_);
    if (refuse_output_) return fail(refusal);
    output_ = std::move(handler);
    return {};
  }
  Result<void> start() {
    {
      std::lock_guard lock(mu_);
      if (fail_start_) return fail(*fail_start_);
    }
    started_ = true;
    return {};
  }
  void stop() {
    if (started_) stopped_ = true;
  }
  void release() {
    stop();
    std::lock_guard lock(mu_);
    output_ = nullptr;
    stopped_cb_ = nullptr;
    released_ = true;
  }

 private:
  std::mutex mu_;
  Output output_;
  StreamStopped stopped_cb_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> released_{false};
  bool refuse_output_ = false;
  std::optional<std::string> fail_start_;
};

}  // namespace qs::platform::fake
