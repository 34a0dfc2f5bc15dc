// Wire types by name, for tools that read a captured message by hand
// (qs-wire). A table of WireType entries, one per message or record type.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/json/wire.h"

namespace qs::protocol {

struct WireType {
  std::string_view name;
  // Reads one value from a whole text with the type's text reader and gives
  // back its compact form.
  Result<std::string> (*read_compact)(std::string_view text) = nullptr;
  // The same, giving back the printed JSON-value form; null when the type has none.
  Result<std::string> (*read_value_form)(std::string_view text) = nullptr;
};

enum class ValueForm : bool { No, Yes };

namespace detail {
template <class T, auto Reader>
Result<std::string> compact_of(std::string_view text) {
  auto r = Reader(text);
  if (!r) return fail(std::move(r).error());
  return to_compact<T>(*r);
}
template <class T, auto Reader>
Result<std::string> value_form_of(std::string_view text) {
  auto r = Reader(text);
  if (!r) return fail(std::move(r).error());
  return print_value(to_value<T>(*r));
}
}  // namespace detail

// An entry whose text reader is read_text<T>:
//   wire_type<SignalMessage>("SignalMessage", ValueForm::Yes)
template <class T>
constexpr WireType wire_type(std::string_view name, ValueForm value_form = ValueForm::No) {
  return WireType{name, &detail::compact_of<T, &read_text<T>>,
                  value_form == ValueForm::Yes ? &detail::value_form_of<T, &read_text<T>> : nullptr};
}

// An entry with a text reader of its own (a function Result<T>(std::string_view)):
//   wire_type_read_by<Incoming, &Incoming::deserialize>("Incoming")
template <class T, auto Reader>
constexpr WireType wire_type_read_by(std::string_view name, ValueForm value_form = ValueForm::No) {
  return WireType{name, &detail::compact_of<T, Reader>,
                  value_form == ValueForm::Yes ? &detail::value_form_of<T, Reader> : nullptr};
}

inline const WireType* find_wire_type(std::span<const WireType> table, std::string_view name) {
  for (const auto& t : table)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace qs::protocol
