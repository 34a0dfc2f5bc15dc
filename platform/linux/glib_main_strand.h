// The main strand on a GLib main context: posted work and delayed steps are
// sources attached to the context, run by whoever iterates it (`run`).
#pragma once

#include <memory>

#include "platform/main_strand.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace qs::platform::linux_impl {

class GlibMainStrand final : public MainStrand {
 public:
  // On `context` (the global default context when null).
  explicit GlibMainStrand(GMainContext* context = nullptr);
  ~GlibMainStrand() override;
  GlibMainStrand(const GlibMainStrand&) = delete;
  GlibMainStrand& operator=(const GlibMainStrand&) = delete;

  Clock& clock() override;
  void post(std::function<void()> work) override;
  TimerId post_after(Duration delay, std::function<void()> work) override;
  void cancel(TimerId id) override;

  // Iterates the context on this thread until `quit`.
  void run();
  // Ends `run` (any thread).
  void quit();

 private:
  GMainContext* context_;
  GMainLoop* loop_;
};

}  // namespace qs::platform::linux_impl
