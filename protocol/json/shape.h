// Declarations of wire types: records (fields in declaration order, each
// required, optional or defaulted), tagged messages, untagged unions and
// enumerations. See wire.h for how to use them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "protocol/json/source.h"

namespace qs::protocol {

enum class Sort : unsigned char { Required, Optional, Defaulted };

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct unwrap_optional {
  using type = T;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
  using type = T;
};

// The std::variant a type is (or derives from).
template <class... A>
std::variant<A...> variant_base(const std::variant<A...>*);
template <class T>
using variant_of = decltype(variant_base(static_cast<const T*>(nullptr)));

// Reached only in constant evaluation of a bad declaration: the compiler
// then reports a call to a non-constexpr function.
void bad_wire_declaration(const char* what);

constexpr void check_key(std::string_view key) {
  if (key.empty()) bad_wire_declaration("a key is empty");
  for (char c : key) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '"' || c == '\\') bad_wire_declaration("a key needs escaping");
  }
}

template <std::size_t N>
constexpr void check_unique(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (names[i] == names[j]) bad_wire_declaration("a key or name is declared twice");
}

}  // namespace detail

namespace shape {

struct NoDefault {};
struct NoLenient {};

// One field of a record: its key, the member that holds it, and how it is
// read and written. Made by required(), optional(), defaulted() and lenient().
template <Sort S, class C, class M, class D = NoDefault, class L = NoLenient>
struct Field {
  static constexpr Sort sort = S;
  using Class = C;
  using Member = M;
  using Plain = typename detail::unwrap_optional<M>::type;
  static constexpr bool has_default_value = !std::is_same_v<D, NoDefault>;
  static constexpr bool is_lenient = !std::is_same_v<L, NoLenient>;

  std::string_view key;
  M C::*member;
  D def{};
  L lenient_fn{};
  bool null_when_none = false;   // optional: none is written as null
  bool omit_if_default = false;  // defaulted: left out while it has its default
  bool array_required = false;   // optional: must be given in the array form
  bool whole_number = false;     // written by the whole-number rule
  std::string_view type_label{}; // integer fields: the type named in errors

  // Optional field: none is written as `null` (default: left out).
  constexpr Field written_as_null() const
    requires(S == Sort::Optional)
  {
    Field f = *this;
    f.null_when_none = true;
    return f;
  }
  // Optional field: the array form must hold it (it may be `null` there).
  constexpr Field given_in_arrays() const
    requires(S == Sort::Optional)
  {
    Field f = *this;
    f.array_required = true;
    return f;
  }
  // Defaulted field: left out of the written forms while it has its default.
  constexpr Field omitted_when_default() const
    requires(S == Sort::Defaulted)
  {
    Field f = *this;
    f.omit_if_default = true;
    return f;
  }
  // A double written by the whole-number rule (`scale` fields).
  constexpr Field whole_as_integer() const
    requires(std::is_same_v<Plain, double>)
  {
    Field f = *this;
    f.whole_number = true;
    return f;
  }
  // An integer field whose errors name another type than its width (for
  // example "usize").
  constexpr Field expecting(std::string_view label) const
    requires(std::is_integral_v<Plain> && !std::is_same_v<Plain, bool>)
  {
    Field f = *this;
    f.type_label = label;
    return f;
  }
};

// Must be present; `null` fails.
template <class C, class M>
constexpr auto required(std::string_view key, M C::*member) {
  static_assert(!detail::is_optional_v<M>, "a std::optional member is declared with optional()");
  detail::check_key(key);
  return Field<Sort::Required, C, M>{key, member};
}

// A value or none: absent or `null` reads as none. None is left out when
// written unless written_as_null(); the array form may leave it off unless
// given_in_arrays().
template <class C, class M>
constexpr auto optional(std::string_view key, M C::*member) {
  static_assert(detail::is_optional_v<M>, "optional() needs a std::optional member");
  detail::check_key(key);
  return Field<Sort::Optional, C, M>{key, member};
}

// Takes M{} (false, 0, empty text or list) when absent; `null` fails. Always
// written, unless omitted_when_default().
template <class C, class M>
constexpr auto defaulted(std::string_view key, M C::*member) {
  static_assert(!detail::is_optional_v<M>, "a std::optional member is declared with optional()");
  detail::check_key(key);
  return Field<Sort::Defaulted, C, M>{key, member};
}

// Takes `value` when absent (numbers, flags and enumerations).
template <class C, class M, class V>
constexpr auto defaulted(std::string_view key, M C::*member, V value) {
  static_assert(!detail::is_optional_v<M>, "a std::optional member is declared with optional()");
  static_assert(std::is_convertible_v<V, M>, "the default must convert to the member's type");
  detail::check_key(key);
  return Field<Sort::Defaulted, C, M, M>{key, member, static_cast<M>(value)};
}

// An optional field read by a function that never fails: whatever JSON value
// stands there is handed to `fn`, whose none makes the field none. Written
// like an optional field.
template <class C, class T>
constexpr auto lenient(std::string_view key, std::optional<T> C::*member, std::optional<T> (*fn)(JsonView)) {
  detail::check_key(key);
  return Field<Sort::Optional, C, std::optional<T>, NoDefault, std::optional<T> (*)(JsonView)>{key, member, {}, fn};
}

// A record: named fields in declaration order.
template <class C, class... F>
struct Record {
  using Class = C;
  static constexpr std::size_t size = sizeof...(F);
  std::string_view name;
  std::tuple<F...> fields;
};

namespace detail_shape {
template <class... F>
struct first_class {
  using type = void;
};
template <class F0, class... F>
struct first_class<F0, F...> {
  using type = typename F0::Class;
};
}  // namespace detail_shape

// record("Name", fields...) for a record of the fields' class; a record
// without fields names its class: record<VideoKeyframe>("VideoKeyframe").
template <class C = void, class... F>
constexpr auto record(std::string_view name, F... fields) {
  using Cls = std::conditional_t<std::is_void_v<C>, typename detail_shape::first_class<F...>::type, C>;
  static_assert(!std::is_void_v<Cls>, "a record without fields names its class: record<T>(\"T\")");
  static_assert((std::is_same_v<typename F::Class, Cls> && ...), "every field must be a member of the record's class");
  static_assert(sizeof...(F) <= 64, "at most 64 fields");
  detail::check_unique(std::array<std::string_view, sizeof...(F)>{fields.key...});
  return Record<Cls, F...>{name, std::tuple<F...>{fields...}};
}

// One kind of a tagged message: the record type K and its tag value.
template <class K>
struct Kind {
  std::string_view tag;
};
template <class K>
constexpr Kind<K> kind(std::string_view tag) {
  return Kind<K>{tag};
}

// A tagged message: T is (or derives from) std::variant<K...>, the kinds in
// declaration order; the tag member `tag_key` names the kind.
template <class T, class... K>
struct Tagged {
  std::string_view name;
  std::string_view tag_key;
  std::array<std::string_view, sizeof...(K)> tags;
};

template <class T, class... K>
constexpr auto tagged(std::string_view name, std::string_view tag_key, Kind<K>... kinds) {
  static_assert(std::is_same_v<detail::variant_of<T>, std::variant<K...>>,
                "a tagged message derives from std::variant of its kinds, in declaration order");
  detail::check_key(tag_key);
  std::array<std::string_view, sizeof...(K)> tags{kinds.tag...};
  detail::check_unique(tags);
  return Tagged<T, K...>{name, tag_key, tags};
}

// An untagged union: T derives from std::variant<A...>; the alternatives are
// tried in that order.
template <class T, class V = detail::variant_of<T>>
struct Untagged;
template <class T, class... A>
struct Untagged<T, std::variant<A...>> {
  std::string_view name;
};
template <class T>
constexpr auto untagged(std::string_view name) {
  return Untagged<T>{name};
}

// An enumeration without fields, written as a bare string.
template <class E, std::size_t N>
struct UnitEnum {
  std::string_view name;
  std::array<E, N> values;
  std::array<std::string_view, N> names;
  // Expectation named when `{"<name>": x}` holds something other than a unit.
  std::string_view payload_expect = "unit";

  constexpr UnitEnum payload_expecting(std::string_view text) const {
    UnitEnum u = *this;
    u.payload_expect = text;
    return u;
  }
};

template <class E, std::size_t N>
constexpr auto unit_enum(std::string_view name, const std::pair<E, std::string_view> (&values)[N]) {
  static_assert(std::is_enum_v<E>);
  UnitEnum<E, N> u{name, {}, {}};
  for (std::size_t i = 0; i < N; ++i) {
    u.values[i] = values[i].first;
    u.names[i] = values[i].second;
    for (std::size_t j = 0; j < i; ++j)
      if (u.values[j] == u.values[i]) detail::bad_wire_declaration("an enumeration value is named twice");
  }
  detail::check_unique(u.names);
  return u;
}

// An enumeration whose kinds carry one value each, written as an object with
// the kind's name as its one key: {"Mute":true}. T derives from std::variant
// of the values' types, in declaration order.
template <class T, class V = detail::variant_of<T>>
struct NewtypeEnum;
template <class T, class... A>
struct NewtypeEnum<T, std::variant<A...>> {
  std::string_view name;
  std::array<std::string_view, sizeof...(A)> names;
};

template <class T, std::size_t N>
constexpr auto newtype_enum(std::string_view name, const std::string_view (&names)[N]) {
  static_assert(std::variant_size_v<detail::variant_of<T>> == N, "one name per alternative");
  NewtypeEnum<T> e{name, {}};
  for (std::size_t i = 0; i < N; ++i) e.names[i] = names[i];
  detail::check_unique(e.names);
  return e;
}

}  // namespace shape
}  // namespace qs::protocol
