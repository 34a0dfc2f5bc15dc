// The menu-bar app's painted UI, each against a reference measured in the
// same run, round by round (ratio = reference time / ours; below 1 means
// ours costs more):
//  - `host_log::format` of a tail (entries of three levels with continuation
//    lines and ANSI colour) against a bare RE2 full match of the same entry
//    pattern over the same lines; tails of 400 lines in 1 MiB (the reader's
//    bounds), 400 short lines, and 40 lines in 1 MiB (long lines);
//  - a main window built, given its model (`apply`) and painted at 2x
//    against one cairo fill of the same surface plus one Pango layout of the
//    window's text, laid out at the text width and shown; for four window
//    states of the rendering fixtures (short to tall).
#include <benchmark/benchmark.h>

#include <cairo.h>
#include <pango/pangocairo.h>
#include <re2/re2.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench/support/rounds.h"
#include "menubar/ui/fixtures.h"
#include "menubar/ui/host_log.h"
#include "menubar/ui/main_view.h"
#include "menubar/ui/presenter.h"

using qs::bench::Rounds;
using qs::bench::seconds;

namespace {

// `count` lines of `bytes` in all: mostly entries, every fifth one followed
// by an untimed continuation, some coloured.
std::vector<std::string> tail_lines(std::size_t count, std::size_t bytes) {
  const std::size_t each = bytes / count;
  const char* levels[] = {"INFO", "WARN", "ERROR", "DEBUG"};
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line;
    if (i % 5 == 4) {
      line = "    caused by: connection reset by peer ";
    } else {
      char stamp[64];
      std::snprintf(stamp, sizeof stamp, "2025-03-03T%02zu:%02zu:%02zu.%06zuZ  %s ", 9 + i / 3600, (i / 60) % 60,
                    i % 60, i * 37 % 1000000, levels[i % 4]);
      line = stamp;
      if (i % 7 == 0) line += "\x1b[32mquillstone_host::session\x1b[0m: ";
    }
    while (line.size() < each) line += "viewer frame paced at 60 fps, encoder queue 2, bitrate 18000 kbit/s; ";
    line.resize(each);
    lines.push_back(std::move(line));
  }
  return lines;
}

void BM_FormatTail(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto bytes = static_cast<std::size_t>(state.range(1)) << 10;
  const std::vector<std::string> lines = tail_lines(count, bytes);
  // The same expression the formatter matches each line with.
  static const RE2 entry(
      R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:[.,]\d+)?(Z|[+-]\d\d:?\d\d)?\s+(TRACE|DEBUG|INFO|WARN|ERROR)(?:\s+(.*))?$)");
  const std::int64_t today = 1740960000;  // 2025-03-03
  Rounds rounds;
  for (auto _ : state) {
    std::size_t rows = 0, matched = 0;
    const double t = seconds([&] { rows = qs::menubar::host_log::format(lines, today).size(); });
    rounds.add(t, seconds([&] {
      re2::StringPiece pieces[9];
      for (const auto& line : lines)
        matched += RE2::FullMatch(line, entry, &pieces[0], &pieces[1], &pieces[2], &pieces[3], &pieces[4],
                                  &pieces[5], &pieces[6], &pieces[7], &pieces[8]);
    }));
    benchmark::DoNotOptimize(rows);
    benchmark::DoNotOptimize(matched);
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  rounds.report(state, "ratio_vs_re2_scan");
}
BENCHMARK(BM_FormatTail)
    ->ArgNames({"lines", "KiB"})
    ->Args({400, 1024})
    ->Args({400, 40})
    ->Args({40, 1024})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_MainWindowAt2x(benchmark::State& state) {
  auto states = qs::menubar::fixtures::states();
  if (!states) {
    state.SkipWithError("no fixture states");
    return;
  }
  const auto index = static_cast<std::size_t>(state.range(0));
  if (index >= states->size()) {
    state.SkipWithError("no such fixture state");
    return;
  }
  const qs::menubar::WindowModel model = qs::menubar::presenter::window((*states)[index].snapshot);
  state.SetLabel((*states)[index].name);
  auto probe = qs::menubar::MainView::create({0, 0, qs::menubar::MainView::kWidth, 0});
  probe->apply(model);
  std::string text;
  for (const auto& line : probe->dump()) text += line + "\n";
  const int width = static_cast<int>(qs::menubar::MainView::kWidth) * 2;
  const int height = static_cast<int>(std::ceil(probe->frame().h)) * 2;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans 13");

  Rounds rounds;
  for (auto _ : state) {
    const double t = seconds([&] {
      auto view = qs::menubar::MainView::create({0, 0, qs::menubar::MainView::kWidth, 0});
      view->apply(model);
      cairo_t* cr = cairo_create(surface);
      cairo_scale(cr, 2, 2);
      view->draw(cr);
      cairo_destroy(cr);
      cairo_surface_flush(surface);
    });
    rounds.add(t, seconds([&] {
      cairo_t* cr = cairo_create(surface);
      cairo_scale(cr, 2, 2);
      cairo_set_source_rgb(cr, 0.98, 0.98, 0.976);
      cairo_paint(cr);
      PangoLayout* layout = pango_cairo_create_layout(cr);
      pango_layout_set_font_description(layout, font);
      pango_layout_set_width(layout, 528 * PANGO_SCALE);
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
      pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
      cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
      cairo_move_to(cr, 36, 36);
      pango_cairo_show_layout(cr, layout);
      g_object_unref(layout);
      cairo_destroy(cr);
      cairo_surface_flush(surface);
    }));
    state.SetIterationTime(t);
  }
  pango_font_description_free(font);
  cairo_surface_destroy(surface);
  rounds.report(state, "ratio_vs_fill_and_layout");
}
// Fixture states: not linked, linked and online, pairing-code entry (the
// code field), update failed (four cards, the tallest).
BENCHMARK(BM_MainWindowAt2x)
    ->ArgName("state")
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->Arg(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
