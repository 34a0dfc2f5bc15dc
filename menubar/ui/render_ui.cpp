/*
 * Renders window views to PNG and text files in one directory without showing them. `run` hands
 * `render` an `Output`, which writes each file and remembers its name; when everything succeeded,
 * those names make up result.txt. The checks come before the first image, so a failed one ends the
 * run before anything is drawn. Later steps return at their first error, and `run` alone turns an
 * error into error.txt and an exit status.
 */
#include "menubar/ui/render_ui.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "base/files.h"
#include "menubar/services/launcher.h"
#include "menubar/ui/fixtures.h"
#include "menubar/ui/main_view.h"
#include "menubar/ui/presenter.h"
#include "menubar/ui/contract_check.h"
#include "menubar/ui/diagnostics.h"
#include "menubar/ui/sheet.h"

namespace qs::menubar {

// Only an error with a code takes the platform's form. Code 2 with the text "Could not encode a
// PNG" reads: Error Domain=Quillstone Code=2 "Could not encode a PNG"
// UserInfo={NSLocalizedDescription=Could not encode a PNG}.
std::string AppFailure::description() const {
  if (!code) return error.to_string();
  return fmt::format("Error Domain=Quillstone Code={} \"{}\" UserInfo={{NSLocalizedDescription={}}}", *code,
                     error.text(), error.text());
}

AppFailure app_failure(int code, std::string text) { return AppFailure{code, Error(std::move(text))}; }

namespace render_ui {

namespace {

using Failure = Unexpected<AppFailure>;

// Leaves the code empty, so `description` prints the error's own text. Failures that already are
// an `AppFailure` are wrapped in `Failure` directly and keep their code.
Failure passed_on(Error e) { return Failure(AppFailure{std::nullopt, std::move(e)}); }

// The words go into the file names, and the order here is the order of the names in result.txt.
// Dark comes last, so a view is still dark after `Output::images`.
constexpr std::pair<const char*, Appearance> kAppearances[] = {{"light", Appearance::Light},
                                                               {"dark", Appearance::Dark}};
constexpr int kScales[] = {1, 2};

// cairo calls this once per chunk of the encoded PNG; `closure` is the string that `png` passes
// in, where the chunks are joined in order.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// `written` holds bare file names, relative to `directory`, in the order of writing. `run` writes
// result.txt and error.txt without going through `write`, so neither is listed.
struct Output {
  std::string directory;
  std::vector<std::string> written;

  Result<void, AppFailure> write(const std::string& name, std::string_view bytes) {
    if (auto r = write_private_file(join_path(directory, name), bytes); !r)
      return passed_on(r.error().context("Could not write " + name));
    // Reached only after the write succeeded, so a file that failed is not listed.
    written.push_back(name);
    return {};
  }

  // The images of one view in both appearances at both scales.
  Result<void, AppFailure> images(PaintedView& view, const std::string& stem) {
    for (const auto& [word, appearance] : kAppearances) {
      view.appearance = appearance;
      for (int scale : kScales) {
        auto bytes = png(view, scale);
        if (!bytes) return Failure(bytes.error());
        // Scale 1 has no suffix: the stem "advanced" gives macos-advanced-light.png and
        // macos-advanced-light-2x.png, then the same pair for dark.
        const std::string name = "macos-" + stem + "-" + word + (scale == 2 ? "-2x" : "") + ".png";
        if (auto r = write(name, *bytes); !r) return r;
      }
    }
    return {};
  }
};

Result<void, AppFailure> render(const std::string& directory, const Options& options, Output& out) {
  // The folder comes before the checks because `run` reports a failed check in error.txt inside
  // it.
  if (auto r = create_folders(directory, 0755); !r)
    return passed_on(r.error().context("Could not create " + directory));
  if (options.check_host_answers)
    if (auto r = options.check_host_answers(); !r) return r;
  if (auto r = check_online_window(); !r) return r;
  auto states = fixtures::states();
  if (!states) return passed_on(states.error());

  for (const auto& state : *states) {
    // The view starts with no height and is filled before the window is made, because the window
    // takes its size from the view's frame.
    auto view = MainView::create({0, 0, MainView::kWidth, 0});
    view->apply(presenter::window(state.snapshot));
    // A window that is never shown holds the view, sized to it.
    Window window(view->frame());
    window.key = false;
    window.set_content(view);
    if (auto r = out.images(*view, state.name); !r) return r;
    if (auto r = out.write("macos-" + state.name + ".txt",
                           window_dump(state.name, view->frame().w, view->content_height(), view->dump()));
        !r)
      return r;
    if (auto r = out.write("macos-menu-" + state.name + ".txt", menu_dump(state.snapshot)); !r) return r;
  }

  if (options.other_windows) {
    auto others = options.other_windows();
    if (!others) return Failure(others.error());
    for (auto& other : *others) {
      if (!other.content) continue;
      // A content view without a window of its own is held by one here.
      std::optional<Window> host;
      // `host` lives for one turn of the loop, so it still holds the view while the images are
      // drawn.
      if (!other.content->window()) {
        host.emplace(other.content->frame());
        host->key = false;
        host->set_content(other.content);
      }
      if (auto r = out.images(*other.content, other.name); !r) return r;
    }
    // A second pass, after the images of all further windows; an error above returns first, and
    // then no finisher is called.
    for (auto& other : *others)
      if (other.finish) other.finish();
  }
  return {};
}

}  // namespace

// The header drops fractions: a content height of 612.9 reads 612. Lines are joined by line feeds
// with one more at the end, so empty `lines` leave a blank line under the header.
std::string window_dump(const std::string& state, double width, double content_height,
                        const std::vector<std::string>& lines) {
  // Whole numbers with the fraction dropped.
  std::string out = fmt::format("# macos {} {}x{}\n", state, static_cast<long long>(std::trunc(width)),
                                static_cast<long long>(std::trunc(content_height)));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out + "\n";
}

// Entries keep the menu's order and the tooltip comes last. A status is written like a disabled
// item, so the dump does not tell the two apart; an entry that is neither status nor item counts
// as a separator.
std::string menu_dump(const Snapshot& snapshot) {
  std::string out;
  for (const MenuEntry& entry : presenter::menu(snapshot)) {
    if (const auto* s = std::get_if<MenuStatus>(&entry))
      out += "item[disabled]: " + s->text;
    else if (const auto* i = std::get_if<MenuItem>(&entry))
      out += (i->enabled ? "item: " : "item[disabled]: ") + i->title;
    else
      out += "separator";
    out += '\n';
  }
  return out + "tooltip: " + presenter::tooltip(snapshot) + "\n";
}

// The three snapshots differ only in the heartbeat's age, so a changed answer can come from
// nothing else. The ages lie on both sides of `kHeartbeatFreshMs` (150000).
Result<void, AppFailure> check_online_window() {
  auto linked = read_host_status(fixtures::linked_text());
  if (!linked) return passed_on(linked.error());
  for (auto [age, online] : {std::pair{0LL, true}, {140000LL, true}, {151000LL, false}}) {
    Snapshot s = fixtures::base_snapshot();
    s.computer_name.clear();
    s.app_version.clear();
    s.status = *linked;
    s.screen_allowed = s.input_allowed = s.running = true;
    // Past `kStartingSeconds` (30), so the host does not count as just started.
    s.running_seconds = 600;
    // The heartbeat is set back from the record's own update time: an age of 151000 gives
    // 1760860649000.
    const std::string text = R"({"deviceId":"fixture-device","updatedAtMs":1760860800000,"lastHeartbeatMs":)" +
                             std::to_string(1760860800000LL - age) + R"(,"signalingReady":true})";
    auto runtime = read_runtime_status(text);
    if (!runtime) return passed_on(runtime.error());
    s.runtime = *runtime;
    if ((presenter::host_state(s) == HostState::Online) != online)
      return Failure(app_failure(3, "A heartbeat " + std::to_string(age / 1000) + " s old " +
                                        (online ? "must show Online" : "must not show Online")));
  }
  return {};
}

Result<std::string, AppFailure> png(PaintedView& view, int scale) {
  const Rect b = view.bounds();
  // The fraction goes before scaling: 560.5 points at scale 2 make 1120 pixels, not 1121.
  const int width = static_cast<int>(std::trunc(b.w)) * scale;
  const int height = static_cast<int>(std::trunc(b.h)) * scale;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // cairo returns a surface object even when creation fails, so its status has to be asked, and
  // the object is destroyed on this path too. A view without width or height also ends here, with
  // code 1.
  if (width <= 0 || height <= 0 || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return Failure(app_failure(1, "Could not create a bitmap"));
  }
  cairo_t* cr = cairo_create(surface);
  // Scaling comes before the shift, so the shift below is given in points, not pixels.
  cairo_scale(cr, scale, scale);
  // The view as it would be on screen: drawn from its own origin.
  cairo_translate(cr, -view.frame().x, -view.frame().y);
  view.draw(cr);
  cairo_destroy(cr);
  std::string bytes;
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_bytes, &bytes);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS || bytes.empty()) return Failure(app_failure(2, "Could not encode a PNG"));
  return bytes;
}

Options standard_options() {
  Options options;
  options.check_host_answers = [] { return check_host_answers(&Launcher::is_update_link); };
  options.other_windows = []() -> Result<std::vector<OtherWindow>, AppFailure> {
    auto linked = read_host_status(fixtures::linked_text());
    if (!linked) return passed_on(linked.error());
    auto sheet = std::make_shared<AdvancedSheet>(*linked, true);
    std::vector<OtherWindow> out;
    // The finisher's copy of `sheet` keeps the sheet and its window alive until the images are
    // written; otherwise both would go when this function returns.
    out.push_back({"advanced", sheet->content(), [sheet] { sheet->finish(false); }});
    // These operations supply no summary or log, and `run_capture` never calls its callback. The
    // texts to be drawn are set directly further down.
    DiagnosticsOperations ops;
    ops.summary = [] { return std::string(); };
    ops.log_path = [] { return std::optional<std::string>(); };
    ops.can_check_capture = [] { return true; };
    ops.run_capture = [](std::function<void(std::string)>) {};
    auto diagnostics = DiagnosticsWindow::create(std::move(ops));
    // The log fixture: eight lines stamped with the current time in UTC.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // The format yields 19 characters for a four-digit year, plus the terminating null.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    const std::string st = stamp;
    const std::vector<std::string> lines = {
        st + ".000000Z  INFO host \"Studio\" online as fixture",
        st + ".100000Z  INFO viewer hello session=b8511121",
        st + ".200000Z  WARN audio loopback stream restarted",
        st + ".300000Z ERROR Failed to write packet: network unreachable",
        "Caused by:",
        "    0: network unreachable",
        st + ".400000Z DEBUG encoder settled at 120 fps",
        st + ".500000Z  INFO viewer left session=b8511121"};
    diagnostics->rows = host_log::format(lines, static_cast<std::int64_t>(now));
    const std::string summary = "Quillstone 0.1.65 \u00b7 Online \u00b7 ready to connect\nEdition: Mac\nAccount: linked to " +
                                std::string(fixtures::kEmail) + "\nScreen Recording: allowed\nAccessibility: allowed";
    diagnostics->status_text().set_text(AttributedText::from_plain(summary, text_styles::mono(), palette::text));
    diagnostics->log_text().set_text(host_log::attributed(diagnostics->rows));
    diagnostics->set_live(
        "Last 8 lines of host.log \u00b7 local time \u00b7 newest at the bottom \u00b7 live, checked 12:00:00");
    // The finisher does nothing when called; its capture keeps the diagnostics window alive while
    // its content is drawn.
    out.push_back({"diagnostics", diagnostics->content(), [diagnostics] {}});
    return out;
  };
  return options;
}

// result.txt is written last, so PASS means that the files it lists were written before it. If
// that write itself fails, `done` becomes an error, so the code below has one to report in either
// case. Files written before an error stay in the directory.
int run(const std::string& directory, const Options& options) {
  Output out{directory, {}};
  auto done = render(directory, options, out);
  if (done) {
    std::string result = "PASS\n";
    for (const auto& name : out.written) result += name + "\n";
    if (write_private_file(join_path(directory, "result.txt"), result)) return 0;
    done = passed_on(Error("Could not write result.txt"));
  }
  // Failures of these two writes are ignored.
  (void)write_private_file(join_path(directory, "error.txt"), done.error().description() + "\n");
  (void)write_private_file(join_path(directory, "result.txt"), "FAIL\nerror.txt\n");
  return 1;
}

}  // namespace render_ui
}  // namespace qs::menubar
