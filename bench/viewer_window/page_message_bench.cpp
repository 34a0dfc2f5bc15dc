// A page message through the real web view to the shell: a WebKitGTK page
// in the GTK window (under an Xvfb server of its own) posts a burst of
// pointer actions to the "quillstone" handler, each reaching
// `Shell::page_message` through the core's page end; timed from the request
// to the burst until the last message arrived. The reference is
// `Shell::page_message` alone on the same texts, in the same rounds
// (reference time / ours: well below 1, what the web view, its process and
// the hops cost a message).
#include <gtk/gtk.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "base/clock.h"
#include "bench/support/rounds.h"
#include "platform/linux/gtk_window_shell.h"
#include "tests/support/gtk_main.h"
#include "tests/support/shell_transcript.h"
#include "tests/support/xvfb.h"
#include "tools/local-services/account_service.h"
#include "viewer/macos/page_bridge.h"

namespace {

using namespace qs;
using qs::bench::Rounds;
using qs::bench::seconds;

constexpr int kBurst = 500;
constexpr const char* kPointer =
    R"({"type":"action","action":{"name":"pointer","kind":"move","x":412.5,"y":218.25,"button":0}})";

// The page: it says it is ready, then answers each "burst" it receives by
// posting that many pointer actions at once.
std::string bench_page() {
  return std::string(R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>page message benchmark</title></head><body><script>
const handler = window.webkit.messageHandlers.quillstone;
const pointer = ')html") + kPointer + R"html(';
window.__quillstoneReceive = (message) => {
  if (message.type === 'burst') for (let i = 0; i < message.n; ++i) handler.postMessage(pointer);
};
handler.postMessage(JSON.stringify({type: 'ready', v: 1, page: 'bench'}));
</script></body></html>
)html";
}

// The core's page calls, counted, then through the page end to the shell.
class CountingCore final : public platform::WindowCore {
 public:
  viewer::macos::PageBridge* page = nullptr;
  std::string origin;

  void qs_rs_ui_message(const char* from, const char* body) override {
    page->qs_rs_ui_message(from, body);
    std::lock_guard lock(mu_);
    if (origin.empty()) origin = from;
    ++count_;
    arrived_.notify_all();
  }
  bool qs_rs_ui_allows(const char* url) override { return page && page->qs_rs_ui_allows(url); }
  void qs_rs_ui_failed(const char* reason) override {
    std::fprintf(stderr, "the benchmark page failed: %s\n", reason ? reason : "");
    page->qs_rs_ui_failed(reason);
  }

  // Waits until `n` messages arrived in all.
  void wait_for(long n) {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [&] { return count_ >= n; });
  }
  long count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  long count_ = 0;
};

struct Bench {
  platform::linux_impl::GtkWindowShell* window_shell;
  viewer::shell::Shell* shell;
  test::RecordingWindow* window;
  CountingCore* core;
};
Bench* bench_now = nullptr;

void page_message(benchmark::State& state) {
  Bench& b = *bench_now;
  const std::string burst = R"({"type":"burst","n":)" + std::to_string(kBurst) + "}";
  Rounds rounds;
  for (auto _ : state) {
    const long before = b.core->count();
    const double o = seconds([&] {
      test::on_main([&] {
        b.window_shell->qs_ui_post(burst.c_str());
        return 0;
      });
      b.core->wait_for(before + kBurst);
    });
    const double reference = test::on_main([&] {
      return seconds([&] {
        for (int i = 0; i < kBurst; ++i) b.shell->page_message(b.core->origin, kPointer, *b.window);
      });
    });
    rounds.add(o, reference);
    state.SetIterationTime(o);
  }
  rounds.report(state, "ratio_vs_page_message");
  state.SetItemsProcessed(state.iterations() * kBurst);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  test::Xvfb xvfb("1280x800x24");
  if (xvfb.display().empty()) {
    std::fprintf(stderr, "%s\n", xvfb.why().c_str());
    return 1;
  }
  test::use_display_for_gtk(xvfb.display());
  auto service = local_services::AccountService::start();
  if (!service) return 1;
  (*service)->set_reply("GET", "/bench", local_services::ScriptedReply::html(200, bench_page()));
  const auto source = viewer::bridge::ui_source_from((*service)->base_url() + "/bench");
  if (!source) return 1;

  char folder_template[] = "/tmp/qs-page-bench-XXXXXX";
  const char* made = ::mkdtemp(folder_template);
  if (!made) return 1;
  const std::string folder = made;
  ::mkdir((folder + "/run").c_str(), 0700);
  CountingCore core;
  platform::linux_impl::GtkWindowShell window_shell(
      core, platform::linux_impl::HomePlaces{folder + "/data", folder + "/run/home"});
  test::TranscriptOut transcript;
  test::RecordingWindow window(transcript);
  VirtualClock clock;
  viewer::shell::ShellConfig c;
  c.ui_source = source;
  c.clock = &clock;
  c.capabilities = viewer::bridge::Capabilities::desktop(false);
  c.save = [](std::string_view, const viewer::Viewer&, std::optional<std::uint64_t>) {};
  c.offload = [](std::function<void()> job) { job(); };
  viewer::shell::Shell shell(std::move(c));
  viewer::macos::PageBridge page_end(shell, window, window_shell, source);
  core.page = &page_end;
  Bench b{&window_shell, &shell, &window, &core};
  bench_now = &b;

  static std::string url = source->url;
  static std::thread worker;
  window_shell.qs_run("Quillstone", [](void*) {
    bench_now->window_shell->qs_ui_start(url.c_str());
    worker = std::thread([] {
      bench_now->core->wait_for(1);  // the page's "ready"
      benchmark::RegisterBenchmark("page_message/webkit_to_shell", page_message)
          ->Iterations(20)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      bench_now->window_shell->qs_quit();
    });
  }, platform::QSCallbacks{});
  if (worker.joinable()) worker.join();
  std::filesystem::remove_all(folder);
  return 0;
}
