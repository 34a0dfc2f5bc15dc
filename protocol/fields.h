// Walks over the declared fields of a message, for what callers check before
// sending or logging one:
//   all_finite(msg)     every number in it is finite. A non-finite number is
//                       written as `null`, and the receiver then drops the
//                       whole message; a sender that computed a size, a clock
//                       or a scale checks this (or clamps) before writing.
//   for_each_text(msg, f)  f(key, text) for every text field that is present,
//                       so peer-supplied text can be escaped before it is
//                       logged (escape_for_log).
//   tag_of(msg)         the tag value of a tagged message's kind.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/json/wire.h"

namespace qs::protocol {

namespace detail {

template <class S>
struct is_record_shape : std::false_type {};
template <class C, class... F>
struct is_record_shape<shape::Record<C, F...>> : std::true_type {};

template <class S>
struct is_tagged_shape : std::false_type {};
template <class T, class... K>
struct is_tagged_shape<shape::Tagged<T, K...>> : std::true_type {};

// Untagged unions and enumerations whose kinds carry a value: the value held
// is one of the alternatives of the type's std::variant.
template <class S>
struct is_variant_shape : std::false_type {};
template <class T, class... A>
struct is_variant_shape<shape::Untagged<T, std::variant<A...>>> : std::true_type {};
template <class T, class... A>
struct is_variant_shape<shape::NewtypeEnum<T, std::variant<A...>>> : std::true_type {};

template <class T>
constexpr bool is_declared = has_member_shape<T> || has_adl_shape<T>;

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

// Calls f(key, leaf) for every leaf value of `v`: numbers, flags, texts and
// enumerations without values, looking through optionals (a none has no
// leaf), lists and pairs (each element under the enclosing key), records,
// tagged messages, untagged unions and enumerations whose kinds carry a value.
template <class T, class F>
void walk_leaves(std::string_view key, const T& v, F& f) {
  if constexpr (is_optional_v<T>) {
    if (v) walk_leaves(key, *v, f);
  } else if constexpr (is_vector<T>::value) {
    for (const auto& e : v) walk_leaves(key, e, f);
  } else if constexpr (is_pair<T>::value) {
    walk_leaves(key, v.first, f);
    walk_leaves(key, v.second, f);
  } else if constexpr (is_declared<T>) {
    using S = std::remove_cvref_t<decltype(shape_of<T>())>;
    if constexpr (is_record_shape<S>::value) {
      constexpr auto shape = shape_of<T>();
      if constexpr (std::tuple_size_v<std::remove_cvref_t<decltype(shape.fields)>> > 0)
        std::apply([&](const auto&... field) { (walk_leaves(field.key, v.*(field.member), f), ...); }, shape.fields);
    } else if constexpr (is_tagged_shape<S>::value || is_variant_shape<S>::value) {
      std::visit([&](const auto& held) { walk_leaves(key, held, f); }, static_cast<const variant_of<T>&>(v));
    } else {
      f(key, v);  // enumerations without values
    }
  } else {
    f(key, v);
  }
}

}  // namespace detail

template <class T>
bool all_finite(const T& v) {
  bool ok = true;
  auto check = [&](std::string_view, const auto& leaf) {
    using L = std::remove_cvref_t<decltype(leaf)>;
    if constexpr (std::is_floating_point_v<L>) ok = ok && std::isfinite(leaf);
  };
  detail::walk_leaves({}, v, check);
  return ok;
}

template <class T, class F>
void for_each_text(const T& v, F&& f) {
  auto visit = [&](std::string_view key, const auto& leaf) {
    using L = std::remove_cvref_t<decltype(leaf)>;
    if constexpr (std::is_same_v<L, std::string>) f(key, std::string_view(leaf));
  };
  detail::walk_leaves({}, v, visit);
}

template <class T>
std::string_view tag_of(const T& v) {
  return shape_of<T>().tags[static_cast<const detail::variant_of<T>&>(v).index()];
}

// A measured interval or amount for the wire: NaN, infinities and negative
// values (also -0) become 0.
inline double finite_non_negative(double v) { return std::isfinite(v) && v > 0 ? v : 0.0; }

}  // namespace qs::protocol
