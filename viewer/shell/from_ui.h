// Messages from the session-interface page to the native side (bridge
// version 1): `FromUi` (tag "type": ready, layout, settings, action), the
// 34 user actions `Action` (tag "name"), the clipboard payload (tag "mime"),
// the page's layout report and the page's raw input events.
//
// `parse` reads through the wire JSON layer: the tag may stand anywhere in
// its object; "name" and "mime" also take the kind's index (a JSON integer)
// in place of the name, "type" takes names only; unknown keys are ignored, a
// key given twice is an error; number fields take any JSON number, integer
// fields only integers in range. After reading, each action passes its own
// check (finite numbers, the pan and wheel bounds, key codes, the bare
// `update`, the canonical UUID of `connect`). A refused text gives nothing
// and no error text: the page gets no answer either way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/input.h"
#include "protocol/json/wire.h"
#include "viewer/exchange/types.h"

namespace qs::viewer::bridge {

using protocol::JsonValue;

// Texts longer than this are refused before any reading: the Base64 text of
// a 64 MiB picture plus 64 KiB for the rest of the message.
inline constexpr std::size_t kMaxMessageBytes = 89544021;

// A rectangle in device pixels or window points.
struct PixelRect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct CssRect {
  double x = 0, y = 0, width = 0, height = 0;
  // The rectangle scaled by `scale` with its edges rounded outward, clipped
  // to 0 … `width` × 0 … `height`; none when a value or the scale is not
  // finite, the scale is not positive, or nothing is left.
  std::optional<PixelRect> scaled(double scale, double width, double height) const;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("CssRect", required("x", &CssRect::x), required("y", &CssRect::y),
                  required("width", &CssRect::width), required("height", &CssRect::height));
  }
  friend bool operator==(const CssRect&, const CssRect&) = default;
};

struct Size {
  double width = 0, height = 0;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Size", required("width", &Size::width), required("height", &Size::height));
  }
  friend bool operator==(const Size&, const Size&) = default;
};


// Where the page shows and takes input.
struct Layout {
  std::vector<CssRect> regions;
  bool modal = false;
  bool reduced_motion = false;
  std::optional<CssRect> reveal_zone;
  std::optional<CssRect> handle;
  double scale = 0;
  Size viewport;

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    using L = Layout;
    return record("Layout", defaulted("regions", &L::regions), defaulted("modal", &L::modal),
                  defaulted("reducedMotion", &L::reduced_motion), optional("revealZone", &L::reveal_zone),
                  optional("handle", &L::handle), defaulted("scale", &L::scale),
                  defaulted("viewport", &L::viewport));
  }
  friend bool operator==(const Layout&, const Layout&) = default;

  // The first 32 regions that are finite and not empty once scaled by
  // `scale` and clipped to `width` × `height` device pixels (edges rounded
  // outward). Nothing when `scale` is not a positive finite number.
  std::vector<PixelRect> presence(double scale, double width, double height) const;
};

// Content the page asks to put on this computer's clipboard.
namespace payload {
struct Text {
  std::string text;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Text", required("text", &Text::text));
  }
  friend bool operator==(const Text&, const Text&) = default;
};
struct Png {
  std::string base64;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Png", required("base64", &Png::base64));
  }
  friend bool operator==(const Png&, const Png&) = default;
};
}  // namespace payload

struct ClipboardPayload : std::variant<payload::Text, payload::Png> {
  using variant::variant;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return tagged<ClipboardPayload>("ClipboardPayload", "mime", kind<payload::Text>("text/plain"),
                                    kind<payload::Png>("image/png"));
  }
  // The clipboard content: text up to 4 MiB; a picture whose standard Base64
  // decodes to 8 bytes to 64 MiB starting with the PNG signature.
  static std::optional<Content> content(ClipboardPayload payload);
  friend bool operator==(const ClipboardPayload& a, const ClipboardPayload& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

enum class PointerKind : std::uint8_t { Move, Down, Up };
constexpr auto json_shape(PointerKind) {
  return protocol::shape::unit_enum<PointerKind>(
      "PointerKind", {{PointerKind::Move, "move"}, {PointerKind::Down, "down"}, {PointerKind::Up, "up"}});
}

namespace action {
#define QS_UNIT_ACTION(T)                                                   \
  struct T {                                                                \
    static constexpr auto json_shape() { return protocol::shape::record<T>(#T); } \
    friend bool operator==(const T&, const T&) = default;                   \
  }
QS_UNIT_ACTION(ZoomReset);
QS_UNIT_ACTION(Disconnect);
QS_UNIT_ACTION(Reconnect);
QS_UNIT_ACTION(BackToComputers);
QS_UNIT_ACTION(Close);
QS_UNIT_ACTION(Fullscreen);
QS_UNIT_ACTION(OpenSystemKeySettings);
QS_UNIT_ACTION(ReleaseMouse);
QS_UNIT_ACTION(FocusStream);
QS_UNIT_ACTION(FocusUi);
QS_UNIT_ACTION(ReleaseKeys);
QS_UNIT_ACTION(ReceiveClipboard);
QS_UNIT_ACTION(ChooseFiles);
QS_UNIT_ACTION(ReceiveAll);
QS_UNIT_ACTION(ShowReceivedFile);
QS_UNIT_ACTION(Update);
QS_UNIT_ACTION(SignIn);
QS_UNIT_ACTION(CancelSignIn);
QS_UNIT_ACTION(SignOut);
QS_UNIT_ACTION(RefreshHome);
#undef QS_UNIT_ACTION

struct Zoom {
  double factor = 0, x = 0, y = 0;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Zoom", required("factor", &Zoom::factor), required("x", &Zoom::x), required("y", &Zoom::y));
  }
  friend bool operator==(const Zoom&, const Zoom&) = default;
};
struct SetZoom {
  double zoom = 0;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("SetZoom", required("zoom", &SetZoom::zoom));
  }
  friend bool operator==(const SetZoom&, const SetZoom&) = default;
};
struct PanView {
  bool on = false;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("PanView", required("on", &PanView::on));
  }
  friend bool operator==(const PanView&, const PanView&) = default;
};
struct Pan {
  double dx = 0, dy = 0;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Pan", required("dx", &Pan::dx), required("dy", &Pan::dy));
  }
  friend bool operator==(const Pan&, const Pan&) = default;
};
struct Input {
  JsonValue input;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Input", required("input", &Input::input));
  }
  friend bool operator==(const Input&, const Input&) = default;
};
struct Keys {
  std::vector<std::string> codes;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Keys", required("codes", &Keys::codes));
  }
  friend bool operator==(const Keys&, const Keys&) = default;
};
struct PasteText {
  std::string text;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("PasteText", required("text", &PasteText::text));
  }
  friend bool operator==(const PasteText&, const PasteText&) = default;
};
struct CopyHere {
  ClipboardPayload payload;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("CopyHere", required("payload", &CopyHere::payload));
  }
  friend bool operator==(const CopyHere&, const CopyHere&) = default;
};
struct ReceiveFile {
  std::uint64_t index = 0;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("ReceiveFile", required("index", &ReceiveFile::index).expecting("usize"));
  }
  friend bool operator==(const ReceiveFile&, const ReceiveFile&) = default;
};
struct CancelTransfer {
  std::optional<std::uint32_t> id;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("CancelTransfer", optional("id", &CancelTransfer::id));
  }
  friend bool operator==(const CancelTransfer&, const CancelTransfer&) = default;
};
struct OpenUrl {
  std::string url;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("OpenUrl", required("url", &OpenUrl::url));
  }
  friend bool operator==(const OpenUrl&, const OpenUrl&) = default;
};
struct Pointer {
  PointerKind kind = PointerKind::Move;
  double x = 0, y = 0;
  std::int16_t button = -1;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Pointer", required("kind", &Pointer::kind), required("x", &Pointer::x),
                  required("y", &Pointer::y), defaulted("button", &Pointer::button, std::int16_t{-1}));
  }
  friend bool operator==(const Pointer&, const Pointer&) = default;
};
struct Wheel {
  double x = 0, y = 0, dx = 0, dy = 0;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Wheel", required("x", &Wheel::x), required("y", &Wheel::y), required("dx", &Wheel::dx),
                  required("dy", &Wheel::dy));
  }
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Connect {
  std::string device;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Connect", required("device", &Connect::device));
  }
  friend bool operator==(const Connect&, const Connect&) = default;
};
}  // namespace action

// One user action. The alternatives' order is the action's index.
struct Action
    : std::variant<action::Zoom, action::SetZoom, action::ZoomReset, action::PanView, action::Pan,
                   action::Disconnect, action::Reconnect, action::BackToComputers, action::Input, action::Close,
                   action::Fullscreen, action::OpenSystemKeySettings, action::ReleaseMouse, action::FocusStream,
                   action::FocusUi, action::ReleaseKeys, action::Keys, action::PasteText,
                   action::ReceiveClipboard, action::CopyHere, action::ChooseFiles, action::ReceiveFile,
                   action::ReceiveAll, action::CancelTransfer, action::ShowReceivedFile, action::OpenUrl,
                   action::Update, action::Pointer, action::Wheel, action::SignIn, action::CancelSignIn,
                   action::SignOut, action::RefreshHome, action::Connect> {
  using variant::variant;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    using namespace action;
    return tagged<Action>(
        "Action", "name", kind<Zoom>("zoom"), kind<SetZoom>("setZoom"), kind<ZoomReset>("zoomReset"),
        kind<PanView>("panView"), kind<Pan>("pan"), kind<Disconnect>("disconnect"), kind<Reconnect>("reconnect"),
        kind<BackToComputers>("backToComputers"), kind<Input>("input"), kind<Close>("close"),
        kind<Fullscreen>("fullscreen"), kind<OpenSystemKeySettings>("openSystemKeySettings"),
        kind<ReleaseMouse>("releaseMouse"), kind<FocusStream>("focusStream"), kind<FocusUi>("focusUi"),
        kind<ReleaseKeys>("releaseKeys"), kind<Keys>("keys"), kind<PasteText>("pasteText"),
        kind<ReceiveClipboard>("receiveClipboard"), kind<CopyHere>("copyHere"), kind<ChooseFiles>("chooseFiles"),
        kind<ReceiveFile>("receiveFile"), kind<ReceiveAll>("receiveAll"), kind<CancelTransfer>("cancelTransfer"),
        kind<ShowReceivedFile>("showReceivedFile"), kind<OpenUrl>("openUrl"), kind<Update>("update"),
        kind<Pointer>("pointer"), kind<Wheel>("wheel"), kind<SignIn>("signIn"), kind<CancelSignIn>("cancelSignIn"),
        kind<SignOut>("signOut"), kind<RefreshHome>("refreshHome"), kind<Connect>("connect"));
  }
  // The "name" word of the action.
  std::string_view name() const;
  friend bool operator==(const Action& a, const Action& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

namespace from_ui {
struct Ready {
  std::uint32_t v = 0;
  std::string page;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Ready", required("v", &Ready::v), defaulted("page", &Ready::page));
  }
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct LayoutMsg {
  Layout layout;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Layout", required("layout", &LayoutMsg::layout));
  }
  friend bool operator==(const LayoutMsg&, const LayoutMsg&) = default;
};
struct Settings {
  JsonValue settings;
  std::vector<std::string> changed;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Settings", required("settings", &Settings::settings), defaulted("changed", &Settings::changed));
  }
  friend bool operator==(const Settings&, const Settings&) = default;
};
struct ActionMsg {
  Action action;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Action", required("action", &ActionMsg::action));
  }
  friend bool operator==(const ActionMsg&, const ActionMsg&) = default;
};
}  // namespace from_ui

struct FromUi : std::variant<from_ui::Ready, from_ui::LayoutMsg, from_ui::Settings, from_ui::ActionMsg> {
  using variant::variant;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return tagged<FromUi>("FromUi", "type", kind<from_ui::Ready>("ready"), kind<from_ui::LayoutMsg>("layout"),
                          kind<from_ui::Settings>("settings"), kind<from_ui::ActionMsg>("action"));
  }
  friend bool operator==(const FromUi& a, const FromUi& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// One page message, or nothing when it is refused.
std::optional<FromUi> parse(std::string_view text);

// The `input` action's value as a host input message: pointer and key
// events only, positions within the picture (or the pair −1, −1), buttons up
// to 4, deltas up to 10,000, key codes up to 50 bytes and key texts up to 128.
std::optional<protocol::InputMessage> page_input(const JsonValue& value);

}  // namespace qs::viewer::bridge
