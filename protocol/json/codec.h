// Typed readers and writers. Codec<T> reads a T from any reader (text,
// buffered tree, in-memory value) and writes it in the compact text form and
// the JSON-value form. Built in for flags, integers, doubles, floats, texts,
// lists, optionals, pairs and raw JSON values; declared types (wire.h) get
// theirs from their declaration.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/numbers.h"
#include "protocol/json/shape.h"
#include "protocol/json/source.h"
#include "protocol/json/text_source.h"
#include "protocol/json/value_source.h"
#include "protocol/json/write.h"

namespace qs::protocol {

namespace detail {

template <class T>
concept has_member_shape = requires { T::json_shape(); };
// An enumeration cannot carry a static member function, so its declaration is a free function
// found by argument-dependent lookup. The argument only selects the overload; its value is not
// meant to be used.
template <class T>
concept has_adl_shape = requires { json_shape(T{}); };
// Depends on the template argument so that the static_assert in shape_of fires only when that
// branch is instantiated, not as soon as the template is parsed.
template <class>
inline constexpr bool always_false = false;

}  // namespace detail

// The declaration of a type: T::json_shape(), or json_shape(T) found next to
// an enumeration.
template <class T>
constexpr auto shape_of() {
  if constexpr (detail::has_member_shape<T>) {
    return T::json_shape();
  } else if constexpr (detail::has_adl_shape<T>) {
    return json_shape(T{});
  } else {
    static_assert(detail::always_false<T>,
                  "no wire declaration: give the type a static constexpr json_shape() (see protocol/json/wire.h)");
  }
}

// Left undefined here: each kind of shape has a partial specialization below, and a shape without
// one stops the build.
template <class T, class Shape>
struct ShapedCodec;

namespace detail {
template <class S>
struct kind_shape_is_record : std::false_type {};
template <class C, class... F>
struct kind_shape_is_record<shape::Record<C, F...>> : std::true_type {};
}  // namespace detail

// Codec<T>: static bool read(Source&, T&), static void write(std::string&,
// const T&), static JsonValue to_value(const T&). Specialize it for a type
// with a form of its own.
template <class T>
struct Codec : ShapedCodec<T, std::remove_cvref_t<decltype(shape_of<T>())>> {};

// ---- built-in codecs ----

template <>
struct Codec<bool> {
  template <class S>
  static bool read(S& s, bool& out) {
    return s.read_bool(out);
  }
  static void write(std::string& out, bool v) { write_bool(out, v); }
  static JsonValue to_value(bool v) { return JsonValue(v); }
};

namespace detail {
// The type's name as it appears in error messages, chosen from signedness and width rather than by
// listing types, so aliases such as std::size_t get a name too.
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}
}  // namespace detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && sizeof(I) <= 8)
struct Codec<I> {
  // Only a JSON integer within I's range: a fraction or an exponent fails with
  // an invalid-type error, an integer out of range with an invalid-value error.
  template <class S>
  static bool read(S& s, I& out, std::string_view label = detail::int_name<I>()) {
    // The reader delivers the number in one of three kinds, and only the two integer kinds can
    // succeed. For a std::uint8_t, 200 is stored, 300 fails as an invalid value, -1 arrives signed
    // and fails the same way, and 1.5 leaves the switch and fails as an invalid type. `out` is
    // written only on success.
    Number n;
    if (!s.number(n, label)) return false;
    switch (n.kind) {
      case Number::Kind::U64:
        if (auto v = narrow<I>(n.u)) {
          out = *v;
          return true;
        }
        return s.fail_here(errors::invalid_value(Found::unsigned_int(n.u), label));
      case Number::Kind::I64:
        if (auto v = narrow<I>(n.i)) {
          out = *v;
          return true;
        }
        return s.fail_here(errors::invalid_value(Found::signed_int(n.i), label));
      case Number::Kind::F64:
        break;
    }
    return s.fail_here(errors::invalid_type(Found::floating(n.d), label));
  }
  static void write(std::string& out, I v) {
    if constexpr (std::is_signed_v<I>)
      write_i64(out, v);
    else
      write_u64(out, v);
  }
  static JsonValue to_value(I v) {
    if constexpr (std::is_signed_v<I>)
      return JsonValue(static_cast<std::int64_t>(v));
    else
      return JsonValue(static_cast<std::uint64_t>(v));
  }
};

// Any JSON number; an integer is converted to the nearest double.
template <>
struct Codec<double> {
  template <class S>
  static bool read(S& s, double& out) {
    Number n;
    if (!s.number(n, "f64")) return false;
    out = n.as_double();
    return true;
  }
  static void write(std::string& out, double v) { write_f64(out, v); }
  static JsonValue to_value(double v) { return f64_value(v); }
};

namespace detail {
// The nearest finite 32-bit float: a number beyond float's range becomes the
// largest float of its sign, so that what was read can be written back.
inline float nearest_float(double d) {
  // Clamping comes before the cast because converting a double outside float's range is undefined
  // behaviour. For example 1e39 becomes about 3.4e38. A NaN fails both comparisons and is cast as
  // it is.
  constexpr float kMax = std::numeric_limits<float>::max();
  if (d > static_cast<double>(kMax)) return kMax;
  if (d < -static_cast<double>(kMax)) return -kMax;
  return static_cast<float>(d);
}
}  // namespace detail

// Any JSON number, converted to the nearest 32-bit float.
template <>
struct Codec<float> {
  template <class S>
  static bool read(S& s, float& out) {
    Number n;
    if (!s.number(n, "f32")) return false;
    switch (n.kind) {
      // Integers go to float directly, not by way of double, so they are rounded once. They need
      // no clamping: the largest 64-bit value, about 1.8e19, is far below float's maximum.
      case Number::Kind::U64: out = static_cast<float>(n.u); break;
      case Number::Kind::I64: out = static_cast<float>(n.i); break;
      case Number::Kind::F64: out = detail::nearest_float(n.d); break;
    }
    return true;
  }
  static void write(std::string& out, float v) { write_f32(out, v); }
  static JsonValue to_value(float v) { return f32_value(v); }
};

template <>
struct Codec<std::string> {
  template <class S>
  static bool read(S& s, std::string& out) {
    return s.read_string(out);
  }
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
  static JsonValue to_value(const std::string& v) { return JsonValue(v); }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class S>
  static bool read(S& s, std::vector<T>& out) {
    return s.read_seq("a sequence", [&](auto& seq) {
      // Old contents are dropped once the sequence is entered. If a later element fails, the
      // elements read before it stay in `out`, so a caller must not use the list after a false
      // return.
      out.clear();
      for (;;) {
        bool has = false;
        // Two results are kept apart here: the return value tells whether reading worked, `has`
        // whether another element follows. An empty array ends on the first round with `has`
        // false.
        if (!seq.next(has)) return false;
        if (!has) break;
        T x{};
        if (!seq.element([&](auto& es) { return Codec<T>::read(es, x); })) return false;
        out.push_back(std::move(x));
      }
      return seq.finish(out.size());
    });
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      Codec<T>::write(out, v[i]);
    }
    out.push_back(']');
  }
  static JsonValue to_value(const std::vector<T>& v) {
    JsonValue a = JsonValue::array();
    // Works on the underlying array so that its storage can be reserved once for all elements.
    auto& arr = a.get_ref<JsonValue::array_t&>();
    arr.reserve(v.size());
    for (const auto& e : v) arr.push_back(Codec<T>::to_value(e));
    return a;
  }
};

// `null` is none; a none is written as `null`.
template <class T>
struct Codec<std::optional<T>> {
  template <class S>
  static bool read(S& s, std::optional<T>& out) {
    // The null test has to come first and consume only a null; any other value must still be there
    // for T's own reader.
    bool was_null = false;
    if (!s.read_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    // Read into a temporary, so a failed read leaves the previous contents of `out` alone.
    T x{};
    if (!Codec<T>::read(s, x)) return false;
    out = std::move(x);
    return true;
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(out, *v);
    else
      out.append("null");
  }
  static JsonValue to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : JsonValue(nullptr); }
};

// A pair is an array of exactly two elements ("a tuple of size 2").
template <class A, class B>
struct Codec<std::pair<A, B>> {
  template <class S>
  static bool read(S& s, std::pair<A, B>& out) {
    return s.read_seq(errors::tuple_of_size(2), [&](auto& seq) {
      // Each missing element reports how many were found: [] fails with length 0 and [7] with
      // length 1. Elements beyond the second are left for finish(2) to judge.
      bool has = false;
      if (!seq.next(has)) return false;
      if (!has) return s.fail(errors::invalid_length(0, errors::tuple_of_size(2)));
      if (!seq.element([&](auto& es) { return Codec<A>::read(es, out.first); })) return false;
      if (!seq.next(has)) return false;
      if (!has) return s.fail(errors::invalid_length(1, errors::tuple_of_size(2)));
      if (!seq.element([&](auto& es) { return Codec<B>::read(es, out.second); })) return false;
      return seq.finish(2);
    });
  }
  static void write(std::string& out, const std::pair<A, B>& v) {
    out.push_back('[');
    Codec<A>::write(out, v.first);
    out.push_back(',');
    Codec<B>::write(out, v.second);
    out.push_back(']');
  }
  static JsonValue to_value(const std::pair<A, B>& v) {
    JsonValue a = JsonValue::array();
    a.push_back(Codec<A>::to_value(v.first));
    a.push_back(Codec<B>::to_value(v.second));
    return a;
  }
};

// Any JSON value, kept as it is (repeated keys keep the last member).
template <>
struct Codec<JsonValue> {
  template <class S>
  static bool read(S& s, JsonValue& out) {
    return s.read_any(out);
  }
  static void write(std::string& out, const JsonValue& v) { write_value(out, v); }
  static JsonValue to_value(const JsonValue& v) { return v; }
};

// ---- records ----

namespace detail {

// Tells whether an array form may end before this field. A required field must be present, a
// defaulted one may be missing, and an optional one may be missing unless its declaration sets
// array_required.
template <class Fld>
constexpr bool may_leave_off(const Fld& f) {
  if constexpr (Fld::sort == Sort::Required) return false;
  else if constexpr (Fld::sort == Sort::Defaulted) return true;
  else return !f.array_required;
}

// Gives an absent field its value: none for an optional, the declared default if there is one,
// otherwise a value-initialized member such as 0 or an empty text.
template <class Fld, class M>
void apply_default(const Fld& f, M& m) {
  if constexpr (Fld::sort == Sort::Optional) {
    m.reset();
  } else if constexpr (Fld::has_default_value) {
    m = f.def;
  } else {
    m = M{};
  }
}

// Has to agree with apply_default for defaulted fields: a member left out on writing because it
// equals this value gets the same value back on reading.
template <class Fld, class M>
bool equals_default(const Fld& f, const M& m) {
  if constexpr (Fld::has_default_value)
    return m == f.def;
  else
    return m == M{};
}

template <class Src, class Fld, class X>
bool read_plain(Src& src, const Fld& f, X& x) {
  // Only the integer codecs take a label as a third argument, so a field's own label, which
  // replaces names like "u8" in error messages, is passed on for integers alone.
  if constexpr (std::is_integral_v<X> && !std::is_same_v<X, bool>) {
    if (!f.type_label.empty()) return Codec<X>::read(src, x, f.type_label);
  }
  return Codec<X>::read(src, x);
}

template <class Src, class Fld, class M>
bool read_member(Src& src, const Fld& f, M& dst) {
  // A lenient field hands a view of the raw value to the declaration's function, whose result is
  // stored whatever the value was. Only failing to obtain the view fails the read. This branch
  // comes first, so for a lenient optional field the function sees a null too.
  if constexpr (Fld::is_lenient) {
    std::optional<JsonView> view;
    if (!src.view(view)) return false;
    dst = f.lenient_fn(*view);
    return true;
  } else if constexpr (Fld::sort == Sort::Optional) {
    bool was_null = false;
    if (!src.read_null(was_null)) return false;
    if (was_null) {
      dst.reset();
      return true;
    }
    // Plain is the type inside the optional. Reading it here, instead of through the optional's
    // codec, lets the field's own label reach an integer.
    typename Fld::Plain x{};
    if (!read_plain(src, f, x)) return false;
    dst = std::move(x);
    return true;
  } else {
    return read_plain(src, f, dst);
  }
}

// The key is copied without escaping, so declared names must not hold quotes, backslashes or
// control characters. `first` is cleared only when a key is really written, which keeps the commas
// right when fields are left out.
inline void write_key(std::string& out, std::string_view key, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out.append("\":", 2);
}

template <class Fld, class X>
void write_plain(std::string& out, const Fld& f, const X& x) {
  // The whole_number flag is looked at only for doubles; on a field of another type it changes
  // nothing. value_plain applies the same rule to the JSON-value form, and the two must stay in
  // step.
  if constexpr (std::is_same_v<X, double>) {
    if (f.whole_number) {
      whole_as_integer(out, x);
      return;
    }
  }
  Codec<X>::write(out, x);
}

template <class Fld, class X>
JsonValue value_plain(const Fld& f, const X& x) {
  if constexpr (std::is_same_v<X, double>) {
    if (f.whole_number) return whole_as_integer_value(x);
  }
  return Codec<X>::to_value(x);
}

}  // namespace detail

template <class T, class C, class... F>
struct ShapedCodec<T, shape::Record<C, F...>> {
  // Member pointers are applied to T directly, so a declaration made for another class is refused
  // at compile time.
  static_assert(std::is_same_v<T, C>, "the declaration of a record names its own fields");
  static constexpr auto shape = shape_of<T>();
  static constexpr std::size_t N = sizeof...(F);
  using Indices = std::make_index_sequence<N>;

  template <class S>
  static bool read(S& s, T& out) {
    // A record read on its own has no enumeration name, hence the empty first part.
    return read_as(s, out, StructNames{{}, shape.name});
  }

  // Reads the record under the given names (a kind of a tagged message is
  // named "struct variant <Enum>::<Kind>").
  template <class S>
  static bool read_as(S& s, T& out, const StructNames& names) {
    // The source decides between the object form and the array form and calls the matching
    // function. `s` is passed along with the map or sequence because errors are raised on it.
    return s.read_struct(
        names, [&](auto& map) { return read_map(s, map, out); },
        [&](auto& seq) { return read_array(s, seq, out, names); });
  }

  // Whether one of the record's members is named `key`.
  static bool has_key(std::string_view key) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (same_key(key, field<I>().key) || ...);
    }(Indices{});
  }

  static void write(std::string& out, const T& v) {
    out.push_back('{');
    bool first = true;
    write_fields(out, v, first);
    out.push_back('}');
  }

  // The members, each preceded by a comma unless it is the object's first.
  static void write_fields(std::string& out, const T& v, bool& first) {
    // The comma fold writes the fields strictly in declaration order, and that order is part of
    // the text form.
    [&]<std::size_t... I>(std::index_sequence<I...>) { (write_one<I>(out, v, first), ...); }(Indices{});
  }

  static JsonValue to_value(const T& v) {
    JsonValue o = JsonValue::object();
    add_fields(o, v);
    return o;
  }

  static void add_fields(JsonValue& o, const T& v) {
    // `o` must already be an object. It may hold members, as it does when a tagged message has put
    // its tag there first.
    auto& obj = o.get_ref<JsonValue::object_t&>();
    [&]<std::size_t... I>(std::index_sequence<I...>) { (add_one<I>(obj, v), ...); }(Indices{});
  }

 private:
  template <std::size_t I>
  static constexpr const auto& field() {
    return std::get<I>(shape.fields);
  }

  template <class S, class Map>
  static bool read_map(S& s, Map& map, T& out) {
    // One bit per field, by position in the declaration, so duplicates and missing fields are
    // found without allocating. This covers 64 fields; one more would not compile, because the
    // shift in `take` is a constant expression.
    std::uint64_t seen = 0;
    for (;;) {
      std::string_view key;
      bool done = false;
      if (!map.next_key(key, done)) return false;
      if (done) break;
      int r = -1;  // -1: not a field of this record
      // Compares the key with each declared name and stops at the first match. `take` then gives 1
      // for a value read and 0 for a failure, so `r` tells an unknown key from a bad value.
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((same_key(key, field<I>().key) ? (r = take<I>(s, map, out, seen), true) : false) || ...);
      }(Indices{});
      if (r < 0) {
        // An unknown member is not an error, but its value must be passed over before the next key
        // can be read.
        if (!map.skip_value()) return false;
      } else if (r == 0) {
        return false;
      }
    }
    bool ok = true;
    // Runs only after the whole object is read, since members may come in any order. Of several
    // missing required fields, the first in declaration order is reported, because `ok` stops the
    // later checks.
    [&]<std::size_t... I>(std::index_sequence<I...>) { ((ok = ok && finish_one<I>(s, out, seen)), ...); }(Indices{});
    return ok;
  }

  template <std::size_t I, class S, class Map>
  static int take(S& s, Map& map, T& out, std::uint64_t& seen) {
    constexpr const auto& f = field<I>();
    constexpr std::uint64_t bit = std::uint64_t{1} << I;
    // A repeated key fails before its second value is looked at, even if both values are equal:
    // {"x":1,"x":1} is refused.
    if (seen & bit) {
      s.fail(errors::duplicate_field(f.key));
      return 0;
    }
    seen |= bit;
    return map.value([&](auto& vs) { return detail::read_member(vs, f, out.*(f.member)); }) ? 1 : 0;
  }

  template <std::size_t I, class S>
  static bool finish_one(S& s, T& out, std::uint64_t seen) {
    constexpr const auto& f = field<I>();
    if (seen & (std::uint64_t{1} << I)) return true;
    using Fld = std::remove_cvref_t<decltype(f)>;
    if constexpr (Fld::sort == Sort::Required) {
      return s.fail(errors::missing_field(f.key));
    } else {
      // Overwrites whatever `out` held, so reading into a used record leaves no old value behind
      // in an absent field.
      detail::apply_default(f, out.*(f.member));
      return true;
    }
  }

  template <class S, class Seq>
  static bool read_array(S& s, Seq& seq, T& out, const StructNames& names) {
    // Elements are matched to fields by position. `consumed` counts those taken, and finish uses
    // it to deal with any that remain.
    std::size_t consumed = 0;
    bool exhausted = false;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((ok = ok && array_one<I>(s, seq, out, exhausted, consumed, names)), ...);
    }(Indices{});
    if (!ok) return false;
    return seq.finish(consumed);
  }

  // Kept out of line: the array form is rare, and inlining it for every field
  // would double the code of every record.
  template <std::size_t I, class S, class Seq>
  [[gnu::noinline]] static bool array_one(S& s, Seq& seq, T& out, bool& exhausted, std::size_t& consumed, const StructNames& names) {
    constexpr const auto& f = field<I>();
    bool has = false;
    // Once the sequence has ended it is not asked again; the remaining fields go straight to their
    // defaults or to the length error.
    if (!exhausted) {
      if (!seq.next(has)) return false;
      if (!has) exhausted = true;
    }
    if (has) {
      ++consumed;
      return seq.element([&](auto& es) { return detail::read_member(es, f, out.*(f.member)); });
    }
    if (detail::may_leave_off(f)) {
      detail::apply_default(f, out.*(f.member));
      return true;
    }
    // The length reported is this field's index. MouseMove as [0.5] reads x, finds no element for
    // y at index 1 and fails with length 1.
    return s.fail(errors::invalid_length(I, errors::struct_with_elements(names.enum_name, names.name, N)));
  }

  template <std::size_t I>
  static void write_one(std::string& out, const T& v, bool& first) {
    constexpr const auto& f = field<I>();
    using Fld = std::remove_cvref_t<decltype(f)>;
    const auto& m = v.*(f.member);
    // An absent optional is either written as null or left out entirely, as its declaration says.
    // When it is left out `first` stays as it was, so the next member still gets the right comma.
    if constexpr (Fld::sort == Sort::Optional) {
      if (!m) {
        if (f.null_when_none) {
          detail::write_key(out, f.key, first);
          out.append("null");
        }
        return;
      }
      detail::write_key(out, f.key, first);
      detail::write_plain(out, f, *m);
    } else {
      if constexpr (Fld::sort == Sort::Defaulted && f.omit_if_default) {
        if (detail::equals_default(f, m)) return;
      }
      detail::write_key(out, f.key, first);
      detail::write_plain(out, f, m);
    }
  }

  // Follows the same rules for leaving members out as write_one. A change to one has to be made in
  // the other, or the text form and the JSON-value form will differ.
  template <std::size_t I>
  static void add_one(JsonValue::object_t& obj, const T& v) {
    constexpr const auto& f = field<I>();
    using Fld = std::remove_cvref_t<decltype(f)>;
    const auto& m = v.*(f.member);
    if constexpr (Fld::sort == Sort::Optional) {
      if (!m) {
        if (f.null_when_none) obj[std::string(f.key)] = nullptr;
        return;
      }
      obj[std::string(f.key)] = detail::value_plain(f, *m);
    } else {
      if constexpr (Fld::sort == Sort::Defaulted && f.omit_if_default) {
        if (detail::equals_default(f, m)) return;
      }
      obj[std::string(f.key)] = detail::value_plain(f, m);
    }
  }
};

// ---- tagged messages ----

template <class T, class... K>
struct ShapedCodec<T, shape::Tagged<T, K...>> {
  // Needed because the code below calls read_as, write_fields, add_fields and has_key, which only
  // a record's codec provides.
  static_assert((detail::kind_shape_is_record<std::remove_cvref_t<decltype(shape_of<K>())>>::value && ...),
                "every kind of a tagged message is a record (shape::record)");
  static constexpr auto shape = shape_of<T>();
  using Variant = std::variant<K...>;
  using Indices = std::make_index_sequence<sizeof...(K)>;

  template <class S>
  static bool read(S& s, T& out) {
    if constexpr (std::is_same_v<S, TextSource>) {
      // In place first (text_source.h); the buffered read decides otherwise.
      if (s.speculating()) return read_in_place(s, out);
      // Only the outermost attempt reaches this point, so it owns the mark. If the attempt fails,
      // the reader returns to the start and the buffered read below settles the result. `out` is
      // untouched until a kind has been read completely, so the failed attempt leaves nothing in
      // it.
      if (s.in_place()) {
        const TextSource::Mark start = s.mark();
        s.set_speculating(true);
        const bool ok = read_in_place(s, out);
        s.set_speculating(false);
        if (ok) return true;
        s.rewind(start);
      }
    }
    std::size_t kind = 0;
    typename S::Rest rest;
    if (!s.read_tagged_prefix(TagInfo{shape.name, shape.tag_key, shape.tags}, kind, rest)) return false;
    // finish_buffered gets the outcome even when the kind failed to read, so the source can close
    // the buffered read either way.
    return s.finish_buffered(read_kind_at(kind, rest, out));
  }

  static bool read_in_place(TextSource& s, T& out) {
    const TagInfo info{shape.name, shape.tag_key, shape.tags};
    std::size_t kind = 0;
    // A first member other than the tag that only some kinds have: the
    // first of those is read in one pass, its tag checked when it comes
    // (looking for the tag first would pass those members twice). Only a
    // wrong guess (a tag that names another kind, or none), here or in a
    // message inside, sends the outermost guess back to look for the tags.
    std::string_view first;
    // With InputMessage, {"x":0.1,"y":0.2,"t":"mm"} starts with "x", and the first kind having
    // that member is MouseMove, so one pass is enough. With "t":"mu" the same guess is refuted
    // when the tag arrives, and the text is read again after find_tag.
    if (s.guessing() && s.peek_first_key(first) && !same_key(first, shape.tag_key) && guess_kind(first, kind)) {
      const TextSource::Mark start = s.mark();
      const bool outermost = s.begin_guess();
      TaggedTextRest guessed(s, shape.tag_key, TaggedTextRest::Guess{&info, kind});
      const bool ok = read_kind_at(kind, guessed, out);
      // Ends the guess on success and on failure alike, and must do so before any return, to
      // balance begin_guess.
      s.end_guess();
      if (ok) return true;
      if (guessed.refuted()) s.stop_guessing();
      // If guessing is still on, no guess was wrong and the data itself is bad, so a second pass
      // would not help. An inner message returns false even after a wrong guess, because only the
      // outermost one goes back.
      if (!outermost || s.guessing()) return false;
      s.rewind(start);
    }
    if (!s.find_tag(info, kind)) return false;
    TaggedTextRest rest(s, shape.tag_key);
    return read_kind_at(kind, rest, out);
  }

  static void write(std::string& out, const T& v) {
    // T derives from the variant of the same kinds in the same order, so index() also selects the
    // right entry of shape.tags.
    const Variant& var = v;
    out.append("{\"");
    out.append(shape.tag_key);
    out.append("\":");
    std::visit(
        [&](const auto& k) {
          using Kd = std::remove_cvref_t<decltype(k)>;
          write_string(out, shape.tags[var.index()]);
          // The tag is already in the object, so every field that follows needs a leading comma.
          bool first = false;
          Codec<Kd>::write_fields(out, k, first);
        },
        var);
    out.push_back('}');
  }

  static JsonValue to_value(const T& v) {
    const Variant& var = v;
    JsonValue o = JsonValue::object();
    // The tag goes in before the fields, and a field with the same key would replace it, so no
    // kind may have a member named like the tag.
    o[std::string(shape.tag_key)] = std::string(shape.tags[var.index()]);
    std::visit(
        [&](const auto& k) {
          using Kd = std::remove_cvref_t<decltype(k)>;
          Codec<Kd>::add_fields(o, k);
        },
        var);
    return o;
  }

 private:
  template <class R>
  static bool read_kind_at(std::size_t kind, R& rest, T& out) {
    bool ok = false;
    // Turns the run-time index into a compile-time one: the fold tests each position and stops
    // after the one that matches. An index beyond the last kind reads nothing and gives false.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((kind == I ? (ok = read_kind<I>(rest, out), true) : false) || ...);
    }(Indices{});
    return ok;
  }

  // The first kind with a member named `key`.
  static bool guess_kind(std::string_view key, std::size_t& kind) {
    // Several kinds may share a member name, and the lowest index wins. The result is therefore
    // only a guess, which the tag must confirm.
    bool found = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((Codec<std::variant_alternative_t<I, Variant>>::has_key(key) ? (kind = I, found = true) : false) ||
             ...);
    }(Indices{});
    return found;
  }

  template <std::size_t I, class R>
  static bool read_kind(R& rest, T& out) {
    using Kd = std::variant_alternative_t<I, Variant>;
    // Filled completely before it is moved in, so a failure leaves the alternative that `out` held
    // before.
    Kd k{};
    if (!Codec<Kd>::read_as(rest, k, StructNames{shape.name, Codec<Kd>::shape.name})) return false;
    static_cast<Variant&>(out).template emplace<I>(std::move(k));
    return true;
  }
};

// ---- untagged unions ----

template <class T, class... A>
struct ShapedCodec<T, shape::Untagged<T, std::variant<A...>>> {
  static constexpr auto shape = shape_of<T>();
  using Variant = std::variant<A...>;

  template <class S>
  static bool read(S& s, T& out) {
    if constexpr (std::is_same_v<S, TextSource>) {
      // The first alternative in place (text_source.h); should it fail, the
      // buffered read tries them all. Only the first: a later one read in
      // place could succeed where the buffered copy lets an earlier one.
      if (s.in_place()) {
        // Remembers whether this union began the speculation. If an enclosing read did, the flag
        // must stay set afterwards and a failure goes straight back to that read, which holds the
        // earlier mark.
        const bool outer = !s.speculating();
        const TextSource::Mark start = s.mark();
        s.set_speculating(true);
        const bool ok = read_alternative<0>(s, out);
        s.set_speculating(!outer);
        if (ok || !outer) return ok;
        s.rewind(start);
      }
    }
    TreeSource root;
    if (!s.buffer(root)) return false;
    bool done = false;
    // Alternatives are tried in declaration order and the first success wins. For Incoming,
    // {"t":"probe","sentAt":5} fails as a Packet, whose tags do not include "probe", and is then
    // read as an InputMessage.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((try_one<I>(root, out) ? (done = true) : false) || ...);
    }(std::make_index_sequence<sizeof...(A)>{});
    // One error naming the union stands for the failures of all alternatives, which happened on
    // copies of the root.
    if (!done) s.fail(errors::untagged(shape.name));
    return s.finish_buffered(done);
  }

  static void write(std::string& out, const T& v) {
    // Nothing written tells which alternative it was. A text that an earlier alternative also
    // accepts will read back as that one, so the order of the alternatives matters.
    std::visit([&](const auto& a) { Codec<std::remove_cvref_t<decltype(a)>>::write(out, a); },
               static_cast<const Variant&>(v));
  }
  static JsonValue to_value(const T& v) {
    return std::visit([&](const auto& a) { return Codec<std::remove_cvref_t<decltype(a)>>::to_value(a); },
                      static_cast<const Variant&>(v));
  }

 private:
  template <std::size_t I>
  static bool try_one(const TreeSource& root, T& out) {
    // Each attempt gets its own copy of the source, so a failed one cannot leave the root partly
    // read for the next.
    TreeSource r = root;
    return read_alternative<I>(r, out);
  }
  template <std::size_t I, class S>
  static bool read_alternative(S& s, T& out) {
    using Alt = std::variant_alternative_t<I, Variant>;
    Alt a{};
    if (!Codec<Alt>::read(s, a)) return false;
    static_cast<Variant&>(out).template emplace<I>(std::move(a));
    return true;
  }
};

// ---- enumerations ----

template <class E, std::size_t N>
struct ShapedCodec<E, shape::UnitEnum<E, N>> {
  static constexpr auto shape = shape_of<E>();

  template <class S>
  static bool read(S& s, E& out) {
    std::size_t index = 0;
    // `payload` is null when the value was given as a bare name. Otherwise it holds what was
    // attached to the name, and that must read as a unit for the value to be accepted.
    bool ok = s.read_enum(EnumInfo{shape.name, shape.names}, [&](std::size_t i, auto* payload) {
      index = i;
      if (!payload) return true;
      return payload->read_unit(shape.payload_expect);
    });
    // names and values are parallel arrays, so the index of the matched name selects the value. It
    // is used only when `ok` holds; before that it may still be the initial 0.
    if (ok) out = shape.values[index];
    return ok;
  }
  // An undeclared value (which no declared code makes) is written as null.
  static void write(std::string& out, E v) {
    if (auto name = name_of(v))
      write_string(out, *name);
    else
      out.append("null");
  }
  static JsonValue to_value(E v) {
    if (auto name = name_of(v)) return JsonValue(std::string(*name));
    return JsonValue(nullptr);
  }
  static std::optional<std::string_view> name_of(E v) {
    // The first match is returned, so if a declaration gives one value two names, both can be read
    // but only the earlier is written.
    for (std::size_t i = 0; i < N; ++i)
      if (shape.values[i] == v) return shape.names[i];
    return std::nullopt;
  }
};

template <class T, class... A>
struct ShapedCodec<T, shape::NewtypeEnum<T, std::variant<A...>>> {
  static constexpr auto shape = shape_of<T>();
  using Variant = std::variant<A...>;

  template <class S>
  static bool read(S& s, T& out) {
    return s.read_enum(EnumInfo{shape.name, shape.names}, [&](std::size_t index, auto* payload) {
      // The reverse of a plain enumeration: here each name must carry a value, so a bare name is
      // an error.
      if (!payload) return s.fail_here(errors::invalid_type(Found::unit_variant(), "newtype variant"));
      bool ok = false;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((index == I ? (ok = read_one<I>(*payload, out), true) : false) || ...);
      }(std::make_index_sequence<sizeof...(A)>{});
      return ok;
    });
  }
  static void write(std::string& out, const T& v) {
    const Variant& var = v;
    // The form is an object with exactly one member, whose key names the alternative and whose
    // value is the alternative's own form.
    out.push_back('{');
    write_string(out, shape.names[var.index()]);
    out.push_back(':');
    std::visit([&](const auto& a) { Codec<std::remove_cvref_t<decltype(a)>>::write(out, a); }, var);
    out.push_back('}');
  }
  static JsonValue to_value(const T& v) {
    const Variant& var = v;
    JsonValue o = JsonValue::object();
    std::visit(
        [&](const auto& a) {
          o[std::string(shape.names[var.index()])] = Codec<std::remove_cvref_t<decltype(a)>>::to_value(a);
        },
        var);
    return o;
  }

 private:
  template <std::size_t I, class P>
  static bool read_one(P& payload, T& out) {
    using Alt = std::variant_alternative_t<I, Variant>;
    // Needs a default-constructible alternative. The variant is changed only after the payload has
    // been read without error.
    Alt a{};
    if (!Codec<Alt>::read(payload, a)) return false;
    static_cast<Variant&>(out).template emplace<I>(std::move(a));
    return true;
  }
};

}  // namespace qs::protocol
