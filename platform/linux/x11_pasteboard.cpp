/*
 * Offers content on the X clipboard and reads what other programs put there. A write stores the
 * bytes by target and takes the selection on a long-lived connection, whose thread then answers
 * requests for them, large content in pieces. A read opens a short-lived connection of its own,
 * asks the current owner and waits for the reply, so reading back our own content is answered by
 * that thread like a foreign request. The mutex guards the stored content and the ownership flag,
 * while transfers in pieces belong to the thread alone. The change count grows with our writes
 * and, where XFixes is present, with ownership changes elsewhere.
 */
#include "platform/linux/x11_pasteboard.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace qs::platform::linux_impl {

namespace {

// Bounds the whole wait for an owner's first answer, but starts afresh while pieces arrive, so a
// long transfer may take longer in total.
constexpr auto kReadWait = std::chrono::milliseconds(1000);
// Content above this goes out in pieces of this size (the INCR protocol),
// as other clients send it; what we read in pieces stops at kMaxRead.
constexpr std::size_t kIncrPiece = 262144;
// 256 MiB, checked against the running total of a transfer in pieces.
constexpr std::size_t kMaxRead = std::size_t{256} << 20;
// Pieced transfers to requestors that stopped taking them are dropped,
// oldest first, beyond this many.
constexpr std::size_t kMaxOutgoing = 16;

// Asks the server and waits for the reply, creating the atom if it does not exist yet. A failed
// request gives XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data());
  auto* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t a = reply->atom;
  std::free(reply);
  return a;
}

// The server's numbers for the names used here. Atoms belong to the server, not to a connection,
// so the numbers a reader gets match those of the owner. Loading takes a round trip per name and
// needs an open connection.
struct Atoms {
  xcb_atom_t clipboard, targets, utf8, text_plain_utf8, text_plain, png, uri_list, gnome_files, property, incr;
  void load(xcb_connection_t* c) {
    clipboard = intern(c, "CLIPBOARD");
    incr = intern(c, "INCR");
    targets = intern(c, "TARGETS");
    utf8 = intern(c, "UTF8_STRING");
    text_plain_utf8 = intern(c, "text/plain;charset=utf-8");
    text_plain = intern(c, "text/plain");
    png = intern(c, "image/png");
    uri_list = intern(c, "text/uri-list");
    gnome_files = intern(c, "x-special/gnome-copied-files");
    property = intern(c, "QUILLSTONE_CLIPBOARD");
  }
};

// A connection with a hidden window of its own.
struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  Atoms atoms{};
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
  Result<void> open(const std::string& display, bool property_events) {
    // A null name makes xcb take the display from the DISPLAY variable. xcb_connect reports
    // failure through an error state on the object it returns, hence the second test.
    c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    if (!c || xcb_connection_has_error(c)) return fail("no X display");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window = xcb_generate_id(c);
    // A reader needs property events to notice the pieces of a transfer. The owner window does
    // without, since it watches the requestors' windows instead.
    const std::uint32_t mask = property_events ? XCB_EVENT_MASK_PROPERTY_CHANGE : 0;
    // The window is not mapped: it exists to own the selection or to receive a property. An
    // input-only window must have depth 0, which XCB_COPY_FROM_PARENT is, and no border.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    atoms.load(c);
    xcb_flush(c);
    return {};
  }

  // The next event, waiting until `deadline`; an error when the connection
  // broke or nothing came in time (`late` names what was awaited).
  Result<std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>> next_event(
      std::chrono::steady_clock::time_point deadline, std::string_view late) {
    for (;;) {
      // xcb may already have queued events while it read a reply, and the socket would then show
      // nothing to read. The queue is therefore looked at before poll is allowed to sleep.
      if (xcb_generic_event_t* e = xcb_poll_for_event(c)) return {{e, &std::free}};
      if (xcb_connection_has_error(c)) return fail("the X connection broke");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(std::string(late));
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }
};

std::string uri_list_text(const std::vector<std::string>& urls) {
  std::string s;
  for (const auto& u : urls) s += u + "\r\n";
  return s;
}

}  // namespace

// The state shared by the public methods and the serving thread. owner and xfixes_event are set up
// before the thread starts and only read afterwards, so they need no lock.
struct X11Pasteboard::Impl {
  std::string display;
  PngCodec codec;
  Connection owner;
  std::thread thread;
  std::atomic<bool> stopping{false};
  // Atomic because both the serving thread and a writing caller raise it, while change_count()
  // reads it without the lock.
  std::atomic<std::int64_t> count{0};
  std::mutex mu;
  // What we serve while we own the selection: target → bytes.
  std::map<xcb_atom_t, std::string> content;
  bool owning = false;
  // The number of the extension's first event; 0 means XFixes is missing, and then only our own
  // writes raise the count.
  std::uint8_t xfixes_event = 0;
  // Pieced transfers under way (owner thread only): the requestor takes a
  // piece by deleting the property, and a piece of no bytes ends it.
  struct Outgoing {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t target;
    // A copy, so a transfer under way finishes with its old bytes even if the clipboard is
    // rewritten or lost meanwhile.
    std::string bytes;
    std::size_t sent = 0;
  };
  std::deque<Outgoing> outgoing;

  Result<void> start() {
    // The one step that can fail comes before the thread is started, so a failed start leaves no
    // thread to join.
    QS_TRY(owner.open(display, false));
    auto ext = xcb_get_extension_data(owner.c, &xcb_xfixes_id);
    if (ext && ext->present) {
      xfixes_event = ext->first_event;
      // XFixes wants the client to state its version before other requests. The reply is awaited
      // and dropped.
      auto v = xcb_xfixes_query_version_reply(owner.c, xcb_xfixes_query_version(owner.c, 5, 0), nullptr);
      std::free(v);
      // Besides a new owner, the loss of one by a destroyed window or a closed client is reported,
      // so that counts as a change too.
      xcb_xfixes_select_selection_input(owner.c, owner.window, owner.atoms.clipboard,
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }
    xcb_flush(owner.c);
    thread = std::thread([this] { serve(); });
    return {};
  }

  void stop() {
    // Set before the event is sent: the thread sleeps in xcb_wait_for_event and tests the flag
    // only after waking.
    stopping = true;
    // Wake the thread with an event to itself.
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = owner.window;
    ev.type = owner.atoms.property;
    // With an empty event mask the server delivers the event to the client that created the
    // window, which is this connection.
    xcb_send_event(owner.c, 0, owner.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(owner.c);
    if (thread.joinable()) thread.join();
  }

  void serve() {
    while (!stopping) {
      xcb_generic_event_t* e = xcb_wait_for_event(owner.c);
      // Null means the connection broke, and no further requests can arrive.
      if (!e) return;
      // The top bit marks events sent by a client, such as the wake-up from stop(); without it the
      // types compare as usual.
      const std::uint8_t type = e->response_type & 0x7F;
      if (type == XCB_SELECTION_REQUEST) {
        answer(*reinterpret_cast<xcb_selection_request_event_t*>(e));
      } else if (type == XCB_SELECTION_CLEAR) {
        // Another client took the clipboard: the content is dropped, so later requests are
        // refused.
        std::lock_guard lock(mu);
        owning = false;
        content.clear();
      } else if (type == XCB_PROPERTY_NOTIFY) {
        next_piece(*reinterpret_cast<xcb_property_notify_event_t*>(e));
      } else if (xfixes_event && type == xfixes_event + XCB_XFIXES_SELECTION_NOTIFY) {
        auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e);
        if (n->owner != owner.window) count.fetch_add(1);  // our own writes counted themselves
      }
      std::free(e);
    }
  }

  void answer(const xcb_selection_request_event_t& r) {
    // Old clients may name no property; by convention the target's atom is then used as the
    // property.
    const xcb_atom_t property = r.property == xcb_atom_t{XCB_ATOM_NONE} ? r.target : r.property;
    bool served = false;
    {
      std::lock_guard lock(mu);
      // The server's limit counts units of 4 bytes, and 64 bytes are kept back for the request
      // itself. A limit of 4194303 units gives 16777148 bytes, so kIncrPiece is the smaller bound
      // and decides.
      const std::uint32_t max_bytes = xcb_get_maximum_request_length(owner.c) * 4 - 64;
      if (owning && r.selection == owner.atoms.clipboard) {
        if (r.target == owner.atoms.targets) {
          // TARGETS lists itself and the stored targets, as 32-bit atoms.
          std::vector<xcb_atom_t> list{owner.atoms.targets};
          for (const auto& [t, _] : content) list.push_back(t);
          xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_ATOM, 32,
                              static_cast<std::uint32_t>(list.size()), list.data());
          served = true;
        } else if (auto it = content.find(r.target); it != content.end()) {
          if (it->second.size() <= std::min<std::size_t>(max_bytes, kIncrPiece)) {
            xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, r.requestor, property, r.target, 8,
                                static_cast<std::uint32_t>(it->second.size()), it->second.data());
          } else {
            // In pieces: announce the size under INCR and wait for the
            // requestor to delete the property.
            const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
            // Must come before the announcement is written, or the requestor could delete it
            // before we are listening. Event masks are kept per client, so the requestor's own
            // selection of events is untouched.
            xcb_change_window_attributes(owner.c, r.requestor, XCB_CW_EVENT_MASK, &events);
            const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(it->second.size(), 0xFFFFFFFFu));
            xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, r.requestor, property, owner.atoms.incr, 32, 1, &size);
            // A requestor that went away sends no more deletions, so its entry would otherwise
            // stay; at 16 entries the oldest makes room.
            if (outgoing.size() >= kMaxOutgoing) outgoing.pop_front();
            outgoing.push_back({r.requestor, property, r.target, it->second});
          }
          served = true;
        }
      }
    }
    // Sent after the property is written, as the requestor reads it on receiving this. A refused
    // request is answered too, with no property, so the requestor need not wait for a timeout.
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = served ? property : xcb_atom_t{XCB_ATOM_NONE};
    xcb_send_event(owner.c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(owner.c);
  }

  // The requestor took a piece (deleted the property): the next one, or
  // the empty piece that ends the transfer.
  void next_piece(const xcb_property_notify_event_t& n) {
    // Our own writes to the property are reported here as well, as new values, and must not set
    // off another piece.
    if (n.state != XCB_PROPERTY_DELETE) return;
    for (auto it = outgoing.begin(); it != outgoing.end(); ++it) {
      if (it->requestor != n.window || it->property != n.atom) continue;
      // 600000 bytes go out as 262144, 262144, 75712 and then 0, one for each deletion, the first
      // being that of the announcement.
      const std::size_t len = std::min(kIncrPiece, it->bytes.size() - it->sent);
      xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->target, 8,
                          static_cast<std::uint32_t>(len), it->bytes.data() + it->sent);
      if (len == 0) {
        const std::uint32_t none = 0;
        xcb_change_window_attributes(owner.c, it->requestor, XCB_CW_EVENT_MASK, &none);
        // Erasing makes the iterator invalid, which is why the method returns instead of going on
        // with the loop.
        outgoing.erase(it);
      } else {
        it->sent += len;
      }
      xcb_flush(owner.c);
      return;
    }
  }

  Result<void> own(std::map<xcb_atom_t, std::string> served) {
    // Held until the ownership is settled, so the thread cannot answer from content that is half
    // replaced or about to be withdrawn.
    std::lock_guard lock(mu);
    content = std::move(served);
    owning = true;
    xcb_set_selection_owner(owner.c, owner.window, owner.atoms.clipboard, XCB_CURRENT_TIME);
    // Setting an owner has no reply, so the server is asked who owns the selection now. It handles
    // one connection's requests in order, so the answer reflects the request above.
    auto reply = xcb_get_selection_owner_reply(owner.c, xcb_get_selection_owner(owner.c, owner.atoms.clipboard), nullptr);
    const bool ours = reply && reply->owner == owner.window;
    std::free(reply);
    if (!ours) {
      owning = false;
      content.clear();
      return fail("the X server did not give us the clipboard");
    }
    // Counted here because the thread skips ownership events that name our own window.
    count.fetch_add(1);
    return {};
  }

  // The current owner's content for `target` (by name), or none when it
  // offers none (our own thread answers when the host owns it).
  Result<std::optional<std::string>> convert(std::string_view target_name) {
    // Must not be called with mu held: when we own the clipboard, the serving thread needs that
    // lock to answer. The connection closes on every way out.
    Connection reader;
    QS_TRY(reader.open(display, true));
    const xcb_atom_t target = intern(reader.c, target_name);
    xcb_convert_selection(reader.c, reader.window, reader.atoms.clipboard, target, reader.atoms.property,
                          XCB_CURRENT_TIME);
    xcb_flush(reader.c);
    // One deadline for the whole loop, so unrelated events do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + kReadWait;
    for (;;) {
      auto e = QS_TRY(reader.next_event(deadline, "the clipboard owner did not answer"));
      // The owner writes the property before it notifies, so property events come first and are
      // passed over here.
      if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
      const auto property = reinterpret_cast<xcb_selection_notify_event_t*>(e.get())->property;
      if (property == XCB_ATOM_NONE) return std::optional<std::string>();
      // Reads the property and deletes it in one request. The length counts units of 4 bytes, so
      // 0x1FFFFFFF asks for just under 2 GiB, the whole value at once.
      auto reply = xcb_get_property_reply(
          reader.c, xcb_get_property(reader.c, 1, reader.window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1FFFFFFF),
          nullptr);
      if (!reply) return fail("the clipboard content could not be read");
      if (reply->type == reader.atoms.incr) {
        // Reading the announcement deleted it: the owner sends the pieces.
        std::free(reply);
        auto pieced = QS_TRY(read_pieces(reader, property));
        return std::optional<std::string>(std::move(pieced));
      }
      const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
      const int len = xcb_get_property_value_length(reply);
      // An empty property gives an empty string, which differs from none: the owner does offer the
      // target.
      std::string out(bytes, bytes + (len > 0 ? len : 0));
      if (reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
        // TARGETS: atom names.
        std::string names;
        const auto* atoms = reinterpret_cast<const xcb_atom_t*>(bytes);
        // The length is in bytes, so 12 bytes hold 3 atoms. They are read from the reply's own
        // memory, which is why it is freed after this block.
        for (int i = 0; i < len / 4; ++i) {
          auto name = xcb_get_atom_name_reply(reader.c, xcb_get_atom_name(reader.c, atoms[i]), nullptr);
          if (!name) continue;
          names.append(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name));
          names.push_back('\n');
          std::free(name);
        }
        out = std::move(names);
      }
      std::free(reply);
      return std::optional<std::string>(std::move(out));
    }
  }

  // The pieces of an INCR transfer into `property` of the reader's window,
  // up to the empty piece; each must come within the read wait.
  static Result<std::string> read_pieces(Connection& reader, xcb_atom_t property) {
    std::string out;
    for (;;) {
      // The deadline is set anew on each pass.
      auto e = QS_TRY(reader.next_event(std::chrono::steady_clock::now() + kReadWait,
                                        "the clipboard owner stopped sending"));
      if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) continue;
      const auto* n = reinterpret_cast<xcb_property_notify_event_t*>(e.get());
      // Our reads delete the property, which is reported as well; only a new value in the agreed
      // property is a piece.
      if (n->window != reader.window || n->atom != property || n->state != XCB_PROPERTY_NEW_VALUE) continue;
      auto reply = xcb_get_property_reply(
          reader.c, xcb_get_property(reader.c, 1, reader.window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1FFFFFFF),
          nullptr);
      if (!reply) return fail("the clipboard content could not be read");
      const int len = xcb_get_property_value_length(reply);
      const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
      // Checked before appending, so the text does not grow past the limit.
      const bool too_large = len > 0 && out.size() + static_cast<std::size_t>(len) > kMaxRead;
      if (len > 0 && !too_large) out.append(bytes, bytes + len);
      std::free(reply);
      if (too_large) return fail("the clipboard content is too large to read");
      if (len <= 0) return out;
    }
  }

  Result<std::vector<std::string>> target_names() {
    auto list = QS_TRY(convert("TARGETS"));
    std::vector<std::string> out;
    if (!list) return out;
    std::size_t at = 0;
    while (at < list->size()) {
      auto nl = list->find('\n', at);
      // Each name ends in a line break, so "TARGETS\nimage/png\n" gives two names and no empty
      // third.
      out.push_back(list->substr(at, nl - at));
      at = nl == std::string::npos ? list->size() : nl + 1;
    }
    return out;
  }
};

X11Pasteboard::X11Pasteboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The thread uses the Impl, so it is joined before impl_ is destroyed.
X11Pasteboard::~X11Pasteboard() { impl_->stop(); }

Result<std::shared_ptr<X11Pasteboard>> X11Pasteboard::open(std::string display_name, PngCodec codec) {
  auto impl = std::make_unique<Impl>();
  impl->display = std::move(display_name);
  impl->codec = std::move(codec);
  // The object is made after a successful start, so its destructor finds an open connection to
  // wake the thread on.
  QS_TRY(impl->start());
  return std::shared_ptr<X11Pasteboard>(new X11Pasteboard(std::move(impl)));
}

std::int64_t X11Pasteboard::change_count() { return impl_->count.load(); }

Result<std::vector<std::string>> X11Pasteboard::types() {
  auto names = QS_TRY(impl_->target_names());
  std::vector<std::string> out;
  // Several targets stand for one type, so repeats are dropped and the owner's order is kept:
  // UTF8_STRING, text/plain and image/png give kText and kPng.
  auto add = [&](std::string_view t) {
    for (const auto& o : out)
      if (o == t) return;
    out.emplace_back(t);
  };
  for (const auto& n : names) {
    if (n == "text/uri-list" || n == "x-special/gnome-copied-files") add(pasteboard_type::kFileUrl);
    if (n == "UTF8_STRING" || n == "text/plain;charset=utf-8" || n == "STRING" || n == "text/plain")
      add(pasteboard_type::kText);
    if (n == "image/png") add(pasteboard_type::kPng);
  }
  return out;
}

Result<std::optional<std::string>> X11Pasteboard::text() {
  auto t = QS_TRY(impl_->convert("UTF8_STRING"));
  // The second target is asked for when the first is not offered; an error such as a timeout is
  // returned at once.
  if (t) return t;
  return impl_->convert("text/plain;charset=utf-8");
}

Result<void> X11Pasteboard::write_text(std::string_view text) {
  const auto& a = impl_->owner.atoms;
  std::string s(text);
  // The same bytes under three names, since programs differ in the target they ask for.
  return impl_->own({{a.utf8, s}, {a.text_plain_utf8, s}, {a.text_plain, s}});
}

Result<std::optional<RgbaImage>> X11Pasteboard::image() {
  auto png = QS_TRY(impl_->convert("image/png"));
  // Tested before the codec, so a clipboard without a picture is none rather than an error.
  if (!png) return std::optional<RgbaImage>();
  if (!impl_->codec.decode) return fail("no picture codec");
  auto img = QS_TRY(impl_->codec.decode(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size())));
  return std::optional<RgbaImage>(std::move(img));
}

Result<void> X11Pasteboard::write_image(const RgbaImage& image) {
  if (!impl_->codec.encode) return fail("no picture codec");
  // Encoding comes before taking the clipboard, so a failure leaves the present content in place.
  auto png = QS_TRY(impl_->codec.encode(image));
  return impl_->own({{impl_->owner.atoms.png, std::string(png.begin(), png.end())}});
}

Result<std::vector<std::optional<std::string>>> X11Pasteboard::item_file_urls() {
  auto list = QS_TRY(impl_->convert("text/uri-list"));
  std::vector<std::optional<std::string>> out;
  if (!list) return out;
  std::size_t at = 0;
  while (at < list->size()) {
    auto nl = list->find('\n', at);
    std::string line = list->substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? list->size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(std::move(line));
  }
  return out;
}

Result<std::optional<std::vector<std::string>>> X11Pasteboard::filename_list() {
  // A successful none, without asking the server.
  return std::optional<std::vector<std::string>>();
}

Result<void> X11Pasteboard::write_file_urls(const std::vector<std::string>& urls) {
  const auto& a = impl_->owner.atoms;
  std::string gnome = "copy";
  for (const auto& u : urls) gnome += "\n" + u;
  return impl_->own({{a.uri_list, uri_list_text(urls)}, {a.gnome_files, gnome}});
}

}  // namespace qs::platform::linux_impl
