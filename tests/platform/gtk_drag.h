// Real drags for the GTK window tests: a window of the test's own process
// that offers a file list or text, and a drag of it with XTest onto a
// screen point, pressed on the source and moved there in steps (each one
// waits for GTK to see it), optionally with the left Option (Alt) key held
// at the drop.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/xtest_injector.h"
#include "tests/support/eventually.h"
#include "tests/support/gtk_main.h"

namespace qs::platform::linux_impl {

// What a drag source offers: "text/uri-list" when `uris` holds any, the
// text targets when `text` is set.
struct DragOffer {
  std::vector<std::string> uris = {};
  std::optional<std::string> text = std::nullopt;
};

// The source's record of its drags (main thread).
struct DragSourceRecord {
  DragOffer offer;
  GdkDragContext* current = nullptr;  // the drag going on
  int ended = 0;                      // drags ended
  int failed = 0;                     // of them, not taken
};

// A 120 x 120 window at (600, 0) that drags `offer` (main thread).
inline GtkWidget* drag_source(DragOffer offer) {
  enum : guint { kUris = 1, kText = 2 };
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), 600, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  if (!offer.uris.empty()) gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0, kUris);
  if (offer.text) gtk_target_list_add_text_targets(targets, kText);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_set_target_list(box, targets);
  gtk_target_list_unref(targets);
  auto* record = new DragSourceRecord{std::move(offer)};
  g_object_set_data_full(G_OBJECT(window), "drag-record", record,
                         [](gpointer p) { delete static_cast<DragSourceRecord*>(p); });
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer r) {
                     static_cast<DragSourceRecord*>(r)->current = context;
                   }),
                   record);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer r) {
                     auto* rec = static_cast<DragSourceRecord*>(r);
                     rec->current = nullptr;
                     ++rec->ended;
                   }),
                   record);
  g_signal_connect(box, "drag-failed",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer r) -> gboolean {
                     ++static_cast<DragSourceRecord*>(r)->failed;
                     return FALSE;
                   }),
                   record);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer r) {
                     const DragOffer& offered = static_cast<DragSourceRecord*>(r)->offer;
                     if (info == kText) {
                       gtk_selection_data_set_text(data, offered.text->c_str(), -1);
                       return;
                     }
                     std::vector<gchar*> pointers;
                     for (const auto& u : offered.uris) pointers.push_back(const_cast<gchar*>(u.c_str()));
                     pointers.push_back(nullptr);
                     gtk_selection_data_set_uris(data, pointers.data());
                   }),
                   record);
  gtk_widget_show_all(window);
  return window;
}

// Drags what `source` (a `drag_source` window) offers onto `to`, a screen
// point: pressed on the source, moved there in steps (each one waits for
// GTK to see it), then, when the drop is to be `taken`, held there until
// the target has said it takes it; released (with the left Option key held
// when `alt`); returns once the source has ended the drag, which it must
// have heard was taken or not as `taken` says. From another thread than
// the main one.
inline void drag_onto(linux_x11::XTestInjector& injector, GtkWidget* source, std::pair<int, int> to, bool taken,
                      bool alt = false) {
  auto* record = static_cast<DragSourceRecord*>(g_object_get_data(G_OBJECT(source), "drag-record"));
  std::optional<std::pair<int, int>> from;
  ASSERT_TRUE(test::eventually([&] {
    from = test::on_main([&]() -> std::optional<std::pair<int, int>> {
      if (!gtk_widget_get_mapped(source)) return std::nullopt;
      int x = 0, y = 0;
      gdk_window_get_origin(gtk_widget_get_window(source), &x, &y);
      return std::pair(x + 60, y + 60);
    });
    return from.has_value();
  }));
  const auto [ended, failed] = test::on_main([&] { return std::pair(record->ended, record->failed); });
  auto mouse = [&](MouseEventType type, int x, int y) {
    MouseEvent e;
    e.type = type;
    e.x = x;
    e.y = y;
    ASSERT_TRUE(injector.post_mouse(e));
    test::on_main([] { return 0; });
  };
  const auto [sx, sy] = *from;
  const auto [tx, ty] = to;
  mouse(MouseEventType::Moved, sx, sy);
  mouse(MouseEventType::LeftDown, sx, sy);
  for (int i = 1; i <= 10; ++i) mouse(MouseEventType::LeftDragged, sx + (tx - sx) * i / 10, sy + (ty - sy) * i / 10);
  // A target may answer later than GTK sends the next position: the
  // pointer stays about the point until it has.
  int nudge = 0;
  if (taken) {
    ASSERT_TRUE(test::eventually([&] {
      mouse(MouseEventType::LeftDragged, tx + (++nudge % 2), ty);
      return test::on_main([&] {
        return record->current && gdk_drag_context_get_selected_action(record->current) != 0;
      });
    })) << "the target never took the drag";
  }
  constexpr std::uint16_t kOptionLeft = 58;
  if (alt) {
    ASSERT_TRUE(injector.key(kOptionLeft, true));
  }
  mouse(MouseEventType::LeftUp, tx + (nudge % 2), ty);
  if (alt) {
    ASSERT_TRUE(injector.key(kOptionLeft, false));
  }
  ASSERT_TRUE(test::eventually([&] { return test::on_main([&] { return record->ended > ended; }); }));
  // What the source heard of the drop.
  EXPECT_EQ(test::on_main([&] { return record->failed > failed; }), !taken);
}

}  // namespace qs::platform::linux_impl
