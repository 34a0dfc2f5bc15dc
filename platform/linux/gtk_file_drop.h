// File drags onto a widget of the GTK window: the picture's content, and the
// session page's web view over it.
//
// A drag carries files when its "text/uri-list" names at least one local
// path (uri_list.h). That is known only from the list itself, so the first
// motion of a drag that offers a list asks the source for it and answers
// once it has come; the answer is kept with the drag for the rest of it.
// A drag with files shows the copy action while `accepts` says files can be
// taken now, and its drop hands the list, as it came, to `drop`. Every
// other drag is refused, or goes on to the widget's own drag handling
// (a web view's) as if this were not there.
//
// Main thread only. GTK stays inside the .cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkDragContext GdkDragContext;

namespace qs::platform::linux_impl {

class GtkFileDrop {
 public:
  enum class Others {
    refused,  // the widget takes file lists alone: it is made a drop site for them
    passed,   // the widget is a drop site of its own, which gets every other drag
  };
  struct Hooks {
    std::function<bool()> accepts;                     // whether files can be taken now
    std::function<bool(std::string_view uri_list)> drop;  // true when the drop was taken
  };

  // Over `widget` until this goes (the widget may go first).
  GtkFileDrop(GtkWidget* widget, Others others, Hooks hooks);
  ~GtkFileDrop();
  GtkFileDrop(const GtkFileDrop&) = delete;
  GtkFileDrop& operator=(const GtkFileDrop&) = delete;

 private:
  struct Drag;
  struct Signals;
  Drag* drag_of(GdkDragContext* context) const;
  Drag& start(GdkDragContext* context);
  // The answer to a motion of a drag that carries no files.
  bool other_motion(GdkDragContext* context, unsigned time) const;
  void answer_motion(GdkDragContext* context, unsigned time) const;
  void finish_drop(GdkDragContext* context, const Drag& drag, unsigned time) const;

  GtkWidget* widget_;  // none once it went
  Others others_;
  Hooks hooks_;
  std::string key_;  // this drop's record on each drag
};

}  // namespace qs::platform::linux_impl
