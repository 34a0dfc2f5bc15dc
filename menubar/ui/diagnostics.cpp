#include "menubar/ui/diagnostics.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include "menubar/ui/main_view.h"

namespace qs::menubar {

namespace {

std::shared_ptr<TextLabel> small_label(const std::string& text, LineBreak mode) {
  return std::make_shared<TextLabel>(text, text_styles::small(), palette::mutedText, 1, mode,
                                     TextAlignment::Natural);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string last_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::shared_ptr<DiagnosticsWindow> DiagnosticsWindow::create(DiagnosticsOperations operations) {
  std::shared_ptr<DiagnosticsWindow> w(new DiagnosticsWindow(std::move(operations)));
  w->build();
  return w;
}

DiagnosticsWindow::DiagnosticsWindow(DiagnosticsOperations operations) : ops_(std::move(operations)) {}

std::int64_t DiagnosticsWindow::now() const {
  return ops_.now ? ops_.now() : static_cast<std::int64_t>(std::time(nullptr));
}

std::string DiagnosticsWindow::clock_text() const { return host_log::local_time_of_day(now()); }

void DiagnosticsWindow::build() {
  content_ = std::make_shared<WindowBackground>();
  const auto heading = [](const char* t) {
    return std::make_shared<TextLabel>(t, text_styles::cardTitle(), palette::text, 1, LineBreak::WordWrap,
                                       TextAlignment::Natural);
  };
  auto status_heading = heading("Status");
  auto log_heading = heading("Host log");
  const auto button = [](const char* t) { return std::make_shared<PaletteButton>(t, ButtonKind::Secondary); };
  auto check = button("Check screen capture");
  auto refresh = button("Refresh");
  auto copy_all = button("Copy all");
  auto folder = button("Host log folder");
  auto wrap = std::make_shared<CheckboxView>("Wrap long lines", true);
  auto status_card = std::make_shared<CardView>();
  auto log_card = std::make_shared<CardView>();
  auto live = small_label("", LineBreak::WordWrap);
  auto status_text = std::make_shared<ScrollTextView>();
  auto log_text = std::make_shared<ScrollTextView>();
  status_text->accessibility_label = "Status";
  log_text->accessibility_label = "Host log";
  status_card->add_subview(status_text);
  log_card->add_subview(log_text);

  WindowBackground& c = *content_;
  status_heading_ = c.add(status_heading);
  check_ = c.add(check);
  status_card_ = c.add(status_card);
  log_heading_ = c.add(log_heading);
  refresh_ = c.add(refresh);
  copy_all_ = c.add(copy_all);
  folder_ = c.add(folder);
  log_card_ = c.add(log_card);
  live_ = c.add(live);
  wrap_ = c.add(wrap);
  status_text_ = status_text.get();
  log_text_ = log_text.get();

  std::weak_ptr<DiagnosticsWindow> weak = weak_from_this();
  const auto act = [weak](void (DiagnosticsWindow::*method)()) {
    return [weak, method] {
      if (auto w = weak.lock()) ((*w).*method)();
    };
  };
  check_->on_press = act(&DiagnosticsWindow::check_capture);
  refresh_->on_press = [weak] {
    if (auto w = weak.lock()) {
      w->load_log(true);
      w->fill_status();
    }
  };
  copy_all_->on_press = act(&DiagnosticsWindow::copy_everything);
  folder_->on_press = act(&DiagnosticsWindow::open_folder);
  wrap_->on_press = act(&DiagnosticsWindow::toggle_wrap);
  window_.set_content(content_);
  layout_content();
}

void DiagnosticsWindow::layout_content() {
  const double w = content_->frame().w, h = content_->frame().h;
  const auto b = [](const std::string& t) { return MainView::button_width(t); };
  status_heading_->set_frame({20, 26, 200, status_heading_->height_for(200)});
  check_->set_frame(control_frame({w - 20 - b("Check screen capture"), 20, b("Check screen capture"), 32}));
  status_card_->set_frame({20, 60, w - 40, 132});
  status_text_->set_frame({12, 8, w - 56, 116});
  log_heading_->set_frame({20, 218, 200, log_heading_->height_for(200)});
  const double folder_x = w - 20 - b("Host log folder");
  folder_->set_frame(control_frame({folder_x, 212, b("Host log folder"), 32}));
  const double copy_x = folder_x - 8 - b("Copy all");
  copy_all_->set_frame(control_frame({copy_x, 212, b("Copy all"), 32}));
  const double refresh_x = copy_x - 8 - b("Refresh");
  refresh_->set_frame(control_frame({refresh_x, 212, b("Refresh"), 32}));
  const double l = std::max(h - 308, 80.0);
  log_card_->set_frame({20, 252, w - 40, l});
  log_text_->set_frame({12, 8, w - 56, l - 16});
  const double c = text_styles::body().width("Wrap long lines") + 26;
  wrap_->set_frame(control_frame({w - 20 - c, h - 44, c, 24}));
  const double lw = std::max(w - 40 - c - 16, 0.0);
  live_->set_frame({20, h - 40, lw, live_->height_for(lw)});
  apply_wrap();
}

void DiagnosticsWindow::apply_wrap() { log_text_->set_wraps(wrap_on_); }

void DiagnosticsWindow::toggle_wrap() {
  const bool at_end = log_text_->at_end();
  wrap_on_ = !wrap_on_;
  // The checkbox shows the new state: it is made anew with it.
  auto replacement = std::make_shared<CheckboxView>("Wrap long lines", wrap_on_);
  replacement->set_frame(wrap_->frame());
  replacement->on_press = wrap_->on_press;
  wrap_->remove_from_superview();
  wrap_ = content_->add(replacement);
  apply_wrap();
  if (at_end) log_text_->scroll_to_end();
}

void DiagnosticsWindow::set_live(const std::string& text) {
  auto label = small_label(text, LineBreak::TruncateTail);
  label->set_frame(live_->frame());
  live_->remove_from_superview();
  live_ = content_->add(label);
}

void DiagnosticsWindow::fill_status() {
  status_text_->set_text(AttributedText::from_plain(ops_.summary() + capture_, text_styles::mono(), palette::text));
  if (!capture_.empty()) status_text_->scroll_to_end();
  check_->set_enabled(!checking_ && ops_.can_check_capture());
}

void DiagnosticsWindow::check_capture() {
  checking_ = true;
  check_->set_enabled(false);
  const std::string head = "\n\nCapture check \u00b7 " + clock_text() + "\n";
  capture_ = head + "Checking display capture and encoding\u2026";
  fill_status();
  std::weak_ptr<DiagnosticsWindow> weak = weak_from_this();
  ops_.run_capture([weak, head](std::string output) {
    auto w = weak.lock();
    if (!w) return;
    w->capture_ = head + host_log::normalize(output);
    w->checking_ = false;
    w->fill_status();
  });
}

void DiagnosticsWindow::load_log(bool force) {
  if (!force && (log_text_->has_selection() || !log_text_->at_end())) {
    set_live("Live updates paused while you scroll up or select text \u00b7 scroll to the end or press Refresh");
    return;
  }
  auto path = ops_.log_path();
  struct Read {
    std::optional<std::vector<std::string>> lines;
    std::optional<std::string> failure;
  };
  auto result = std::make_shared<Read>();
  auto read = [path, result] {
    if (!path) return;
    if (!file_exists(*path)) {
      result->lines = std::vector<std::string>{};
      return;
    }
    auto tail = host_log::read_tail(*path);
    if (tail)
      result->lines = std::move(*tail);
    else
      result->failure = tail.error().to_string();
  };
  std::weak_ptr<DiagnosticsWindow> weak = weak_from_this();
  auto done = [weak, path, result, force] {
    if (auto w = weak.lock()) w->show_log(path, result->lines, result->failure, force);
  };
  if (ops_.off_main)
    ops_.off_main(std::move(read), std::move(done));
  else {
    read();
    done();
  }
}

void DiagnosticsWindow::show_log(const std::optional<std::string>& path,
                                 const std::optional<std::vector<std::string>>& lines,
                                 const std::optional<std::string>& failure, bool force) {
  // The start of the local day makes the first read after midnight redraw.
  const std::int64_t t = now();
  std::tm day{};
  const std::time_t tt = static_cast<std::time_t>(t);
  localtime_r(&tt, &day);
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  std::string joined;
  if (lines)
    for (std::size_t i = 0; i < lines->size(); ++i) joined += (i ? "\n" : "") + (*lines)[i];
  const std::string signature =
      path.value_or("") + "\n" + std::to_string(static_cast<long long>(std::mktime(&day))) + "\n" +
      (failure ? *failure : joined);
  if (force || !shown_ || *shown_ != signature) {
    shown_ = signature;
    if (failure)
      rows = {LogRow{LogKind::Error, std::nullopt, "", "Could not read the host log: " + *failure, false}};
    else if (lines && !lines->empty())
      rows = host_log::format(*lines, t);
    else if (lines)
      rows = {LogRow{LogKind::Plain, std::nullopt, "", "No host log yet. The host writes one while it runs.", false}};
    else
      rows = {LogRow{LogKind::Plain, std::nullopt, "", "Waiting for the host to report where it writes its log\u2026",
                     false}};
    log_text_->set_text(host_log::attributed(rows));
    log_text_->scroll_to_end();
  }
  if (path && lines && !lines->empty())
    set_live("Last " + std::to_string(lines->size()) + " lines of " + last_component(*path) +
             " \u00b7 local time \u00b7 newest at the bottom \u00b7 live, checked " + clock_text());
  else
    set_live("Live \u00b7 checked " + clock_text());
  folder_->tooltip = path.value_or("");
}

std::string DiagnosticsWindow::everything() const {
  std::string out = trimmed(status_text_->text().plain());
  out += "\n\nHost log (local time, newest at the bottom)\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const LogRow& r = rows[i];
    if (i) out += '\n';
    if (r.time)
      out += *r.time + "  " + host_log::padded_level(r.level) + "  " + r.message;
    else if (r.continuation)
      out += std::string(17, ' ') + r.message;
    else
      out += r.message;
  }
  return out + "\n";
}

void DiagnosticsWindow::copy_everything() {
  const bool ok = pasteboard && pasteboard->write_text(everything());
  set_live(ok ? "Status and log copied to the clipboard." : "Could not copy the status and log.");
}

void DiagnosticsWindow::open_folder() {
  const std::optional<std::string> path = ops_.log_path();
  if (!path) {
    set_live("The host has not reported where it writes its log yet.");
    return;
  }
  if (file_exists(*path)) {
    if (ops_.reveal_file) ops_.reveal_file(*path);
    return;
  }
  // A folder that cannot be made is not reported: the request to open it is
  // made anyway and opens nothing.
  const std::filesystem::path folder = std::filesystem::path(*path).parent_path();
  std::error_code ignored;
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  if (ops_.open_folder) ops_.open_folder(folder.empty() ? std::string(".") : folder.string());
}

void DiagnosticsWindow::present() {
  open_ = true;
  window_.visible = true;
  window_.key = true;
  load_log(true);
  fill_status();
  std::weak_ptr<DiagnosticsWindow> weak = weak_from_this();
  window_.key_monitor = [weak](const KeyEvent& e) {
    auto w = weak.lock();
    if (!w || e.key_code != keys::kEscape) return false;
    w->close();
    return true;
  };
  if (!timer_) arm_timer();
}

DiagnosticsWindow::~DiagnosticsWindow() {
  if (timer_) ops_.strand->cancel(*timer_);
}

void DiagnosticsWindow::arm_timer() {
  if (!ops_.strand) return;
  std::weak_ptr<DiagnosticsWindow> weak = weak_from_this();
  timer_ = ops_.strand->post_after(kRefreshEvery, [weak] {
    auto w = weak.lock();
    if (!w || !w->timer_) return;
    w->timer_.reset();
    w->arm_timer();
    w->tick();
  });
}

void DiagnosticsWindow::close() {
  open_ = false;
  window_.visible = false;
  window_.key_monitor = nullptr;
  if (timer_) ops_.strand->cancel(*timer_);
  timer_.reset();
}

void DiagnosticsWindow::tick() {
  if (!open_ || !window_.visible) return;
  load_log(false);
  check_->set_enabled(!checking_ && ops_.can_check_capture());
}

}  // namespace qs::menubar
