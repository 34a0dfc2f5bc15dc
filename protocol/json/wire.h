// The wire JSON layer: every message, record and file of the session
// protocol is read and written through it.
//
// Declaring a type (once; its readers and writers follow from it):
//
//   struct IceCandidateInit {
//     std::string candidate;
//     std::optional<std::string> sdp_mid;
//     std::optional<std::uint16_t> sdp_m_line_index;
//     std::optional<std::string> username_fragment;
//
//     static constexpr auto json_shape() {
//       using namespace qs::protocol::shape;
//       return record("IceCandidateInit",                       // "struct IceCandidateInit"
//                     required("candidate", &IceCandidateInit::candidate),
//                     optional("sdpMid", &IceCandidateInit::sdp_mid),
//                     optional("sdpMLineIndex", &IceCandidateInit::sdp_m_line_index),
//                     optional("usernameFragment", &IceCandidateInit::username_fragment));
//     }
//     bool operator==(const IceCandidateInit&) const = default;
//   };
//
// Fields, in declaration order (member order of the text form and element
// order of the array form):
//   required(key, &T::m)            must be present; null fails
//   optional(key, &T::m)            std::optional; absent or null is none;
//     .written_as_null()            none written as null (default: left out)
//     .given_in_arrays()            the array form may not leave it off
//   defaulted(key, &T::m[, value])  absent takes `value` (default: T{}); null fails
//     .omitted_when_default()       not written while it has its default
//   lenient(key, &T::m, fn)         std::optional read by `std::optional<X> fn(JsonView)`,
//                                   which never fails (a bad value gives none)
//   .whole_as_integer()             a double written by the whole-number rule
//   .expecting("usize")             an integer field whose errors name another type
// Field types: bool, (u)int8..64_t, double, float, std::string, std::vector<X>,
// std::pair<A, B>, JsonValue, and every declared type.
//
// Tagged messages (tag member inside the object, any position; array form
// with the tag first). The type derives from std::variant of its kinds, in
// declaration order; each kind is a declared record whose record name is the
// kind's name in errors ("struct variant SignalMessage::Hello"):
//
//   struct SignalMessage : std::variant<Hello, Offer, Answer, Ice, Busy, Bye> {
//     using variant::variant;
//     static constexpr auto json_shape() {
//       using namespace qs::protocol::shape;
//       return tagged<SignalMessage>("SignalMessage", "type", kind<Hello>("hello"), kind<Offer>("offer"), …);
//     }
//   };
//   A kind without fields is record<VideoKeyframe>("VideoKeyframe").
//
// Untagged unions: `struct Incoming : std::variant<Packet, InputMessage>` with
//   json_shape() { return untagged<Incoming>("Incoming"); }  (tried in order)
// Enumerations written as a bare string, declared next to the enum:
//   constexpr auto json_shape(PointerMode) {
//     return qs::protocol::shape::unit_enum<PointerMode>(
//         "PointerMode", {{PointerMode::Absolute, "absolute"}, {PointerMode::Relative, "relative"}});
//   }
// Enumerations whose kinds carry a value ({"Mute":true}): a type deriving
// from std::variant of the values, with newtype_enum<T>("Name", {"Mute", "Volume"}).
// A type with a form of its own: specialize Codec, reading through the
// operations every reader offers (source.h: number, read_string, read_bool,
// read_null, read_seq, read_struct, …; fail_here for an error at the value):
//   template <> struct qs::protocol::Codec<Endpoint> {
//     template <class S> static bool read(S& s, Endpoint& out) {
//       std::string text;
//       if (!s.read_string(text)) return false;
//       if (!parse_endpoint(text, out))
//         return s.fail_here(errors::invalid_value(Found::str(text), "an IPv4 socket address"));
//       return true;
//     }
//     static void write(std::string& out, const Endpoint& v) { write_string(out, endpoint_text(v)); }
//     static JsonValue to_value(const Endpoint& v) { return endpoint_text(v); }
//   };
//
// Reading — three ways, whose differences are part of the protocol:
//   read_text<T>(text)       straight from text (read_bytes<T> for received
//                            bytes). Tagged messages and untagged unions
//                            buffer their value first. Errors end with
//                            " at line L column C". An array form with too
//                            many elements fails with "trailing characters".
//   read_buffered<T>(text)   from a buffered copy of the text (repeated keys
//                            kept): tags may also be numbers naming the kind
//                            by index; too many elements fail with "invalid
//                            length"; a unit value may also be {}.
//   read_value<T>(value)     from an in-memory value; errors have no position.
//   JsonReader               reads values where it stands in a larger text.
// Declared types are default-constructible plain values.
// Writing: write_compact (tag first, fields in declaration order), to_value
// (members in key order; print with print_value). field_index<T>(key) maps a
// key to its field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/json/codec.h"
#include "protocol/json/shape.h"
#include "protocol/json/source.h"
#include "protocol/json/text_source.h"
#include "protocol/json/value_source.h"
#include "protocol/json/write.h"

namespace qs::protocol {

// Reads one T from a whole text (or UTF-8 bytes): whitespace may stand before
// and after the value, anything else after it fails with "trailing characters".
template <class T>
Result<T> read_text(std::string_view text) {
  ReadContext ctx;
  TextSource s(text, ctx);
  T out{};
  bool ok = s.fix(Codec<T>::read(s, out)) && s.end();
  if (!ok) return fail(std::move(ctx.err.text));
  return out;
}

// The same over received bytes (UTF-8 is checked as the text is read).
template <class T>
Result<T> read_bytes(std::span<const std::uint8_t> bytes) {
  return read_text<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reads one T from a buffered copy of a whole text.
template <class T>
Result<T> read_buffered(std::string_view text) {
  ReadContext ctx;
  TextSource s(text, ctx);
  TreeSource root;
  T out{};
  bool ok = s.buffer(root);
  if (ok) {
    ok = s.fix(Codec<T>::read(root, out)) && s.end();
  }
  if (!ok) return fail(std::move(ctx.err.text));
  return out;
}

// Reads one T from an in-memory JSON value.
template <class T>
Result<T> read_value(const JsonValue& value) {
  ReadContext ctx;
  ValueSource s(ctx, value);
  T out{};
  if (!Codec<T>::read(s, out)) return fail(std::move(ctx.err.text));
  return out;
}

// Appends the compact text form of `v`.
template <class T>
void write_compact(std::string& out, const T& v) {
  Codec<T>::write(out, v);
}

template <class T>
std::string to_compact(const T& v) {
  std::string out;
  Codec<T>::write(out, v);
  return out;
}

// The compact form of `v` laid out for people to read (indent_text).
template <class T>
std::string to_indented(const T& v) {
  return indent_text(to_compact(v));
}

// The JSON-value form of `v`.
template <class T>
JsonValue to_value(const T& v) {
  return Codec<T>::to_value(v);
}

// The place of `key` among the fields of record T in declaration order, or
// none for a key the record skips.
template <class T>
std::optional<std::size_t> field_index(std::string_view key) {
  constexpr auto shape = shape_of<T>();
  std::optional<std::size_t> found;
  std::apply([&](const auto&... f) {
    std::size_t i = 0;
    ((found = !found && f.key == key ? std::optional<std::size_t>(i) : found, ++i), ...);
  }, shape.fields);
  return found;
}

// Appends one member of an object being written by hand: a comma unless it
// is the object's first member, the key, a colon and the value's compact form.
template <class T>
void write_member(std::string& out, std::string_view key, const T& v, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  write_string(out, key);
  out.push_back(':');
  Codec<T>::write(out, v);
}

// Parses a whole text strictly into an in-memory value (of repeated keys the
// last member stays).
Result<JsonValue> parse_value(std::string_view text);

// Reads values one after another where it stands in a text, for readers of
// a larger document: read<T>() reads one value, finish() checks that only
// whitespace follows. After a failure the reader is spent.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : src_(text, ctx_) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  template <class T>
  Result<T> read() {
    T out{};
    if (!src_.fix(Codec<T>::read(src_, out))) return fail(ctx_.err.text);
    return out;
  }
  Result<void> finish();
  // The source itself, for hand-written readers (text_source.h).
  TextSource& source() { return src_; }

 private:
  ReadContext ctx_;
  TextSource src_;
};

}  // namespace qs::protocol
