// Reading from an in-memory JSON value. Its objects hold each key once, and
// its errors carry no position.
#pragma once

#include <string>
#include <string_view>

#include "protocol/json/source.h"

namespace qs::protocol {

// Declared early because the member templates of ValueMap and ValueSeq build one; their bodies
// stand below, where the class is complete.
class ValueSource;

// A forward walk over an object's members. Call next_key, and while it does not report done, call
// value or skip_value once before the next call. It holds iterators into the object, which must
// outlive it unchanged.
class ValueMap {
 public:
  ValueMap(ReadContext& ctx, const JsonValue::object_t& obj, std::string_view excluded)
      : ctx_(&ctx), it_(obj.begin()), end_(obj.end()), excluded_(excluded) {}
  bool next_key(std::string_view& key, bool& done);
  template <class F>
  bool value(F&& f);
  // Valid only after next_key gave a key, since it steps forward without testing for the end.
  bool skip_value() {
    ++it_;
    return true;
  }

 private:
  ReadContext* ctx_;
  JsonValue::object_t::const_iterator it_, end_;
  std::string_view excluded_;  // empty: none
};

// A forward walk over an array: next, then element while `has` is true, then finish to reject
// leftovers.
class ValueSeq {
 public:
  // The emptiness test keeps the start from passing the end when the first element is to be
  // skipped.
  ValueSeq(ReadContext& ctx, const JsonValue::array_t& arr, bool skip_first)
      : ctx_(&ctx), it_(arr.begin() + (skip_first && !arr.empty() ? 1 : 0)), end_(arr.end()) {}
  // Only looks; element() does the moving, so repeated calls give the same answer.
  bool next(bool& has) {
    has = it_ != end_;
    return true;
  }
  template <class F>
  bool element(F&& f);
  bool finish(std::size_t consumed);

 private:
  ReadContext* ctx_;
  JsonValue::array_t::const_iterator it_, end_;
};

// A small handle on one value: it owns neither the context nor the value, and both must outlive
// it. A default-constructed one holds null pointers and must be assigned before any read.
class ValueSource {
 public:
  using Rest = ValueSource;

  ValueSource() = default;
  ValueSource(ReadContext& ctx, const JsonValue& v) : ctx_(&ctx), v_(&v) {}

  ReadContext& context() const { return *ctx_; }

  // Returns false every time, so that readers can write `return fail(...)`.
  bool fail(std::string text) {
    ctx_->err.text = std::move(text);
    ctx_->err.positioned = false;
    return false;
  }
  bool fail_here(std::string text) { return fail(std::move(text)); }
  // With no position to add to an error, the result passes through unchanged; the call exists so
  // that generic readers can treat sources alike.
  bool fix(bool ok) { return ok; }
  bool finish_buffered(bool ok) { return ok; }

  bool number(Number& n, std::string_view expect);
  bool read_bool(bool& out);
  bool read_string(std::string& out);
  // The return value means only that no error occurred; the answer is in `was_null`.
  bool read_null(bool& was_null) {
    was_null = v_->is_null();
    return true;
  }
  bool read_unit(std::string_view expect);
  // Copies the whole value, including a tag that read_struct would hide.
  bool read_any(JsonValue& out) {
    out = *v_;
    return true;
  }
  // There is no cursor in a text to move, so nothing needs doing.
  bool skip() { return true; }

  template <class OnMap, class OnSeq>
  bool read_struct(const StructNames& names, OnMap&& on_map, OnSeq&& on_seq);
  template <class OnElems>
  bool read_seq(std::string_view expect, OnElems&& on_elems);
  bool read_tagged_prefix(const TagInfo& info, std::size_t& kind, ValueSource& rest);
  // Untagged unions read a buffered copy of the value.
  bool buffer(TreeSource& root);
  bool view(std::optional<JsonView>& out) {
    out.emplace(*v_);
    return true;
  }
  template <class OnVariant>
  bool read_enum(const EnumInfo& info, OnVariant&& on_variant);

  static Found found(const JsonValue& v);

 private:
  ReadContext* ctx_ = nullptr;
  const JsonValue* v_ = nullptr;
  std::string_view excluded_key_;  // a tagged message's tag member
  bool skip_first_ = false;        // a tagged message's array form
};

template <class F>
bool ValueMap::value(F&& f) {
  // The iterator moves on before `f` runs, so the walk has advanced even if `f` fails; `sub`
  // refers to the element itself and is unaffected.
  ValueSource sub(*ctx_, it_->second);
  ++it_;
  return f(sub);
}

template <class F>
bool ValueSeq::element(F&& f) {
  ValueSource sub(*ctx_, *it_);
  ++it_;
  return f(sub);
}

// The value's own form picks the callback: an object goes to `on_map` and an array to `on_seq`,
// each without the tag if this source came from read_tagged_prefix.
template <class OnMap, class OnSeq>
bool ValueSource::read_struct(const StructNames& names, OnMap&& on_map, OnSeq&& on_seq) {
  if (v_->is_object()) {
    ValueMap map(*ctx_, v_->get_ref<const JsonValue::object_t&>(), excluded_key_);
    return on_map(map);
  }
  if (v_->is_array()) {
    ValueSeq seq(*ctx_, v_->get_ref<const JsonValue::array_t&>(), skip_first_);
    return on_seq(seq);
  }
  return fail(errors::invalid_type(found(*v_), errors::struct_expect(names.enum_name, names.name)));
}

template <class OnElems>
bool ValueSource::read_seq(std::string_view expect, OnElems&& on_elems) {
  if (!v_->is_array()) return fail(errors::invalid_type(found(*v_), expect));
  ValueSeq seq(*ctx_, v_->get_ref<const JsonValue::array_t&>(), skip_first_);
  return on_elems(seq);
}

// {"Mute":true} calls `on_variant` with the index of "Mute" and a source for true; the bare string
// "Mute" gives the same index and a null pointer.
template <class OnVariant>
bool ValueSource::read_enum(const EnumInfo& info, OnVariant&& on_variant) {
  if (v_->is_object()) {
    const auto& obj = v_->get_ref<const JsonValue::object_t&>();
    // {} and objects with several members fail here, which also makes begin() below valid to
    // dereference.
    if (obj.size() != 1) return fail(errors::invalid_value(Found::map(), "map with a single key"));
    const auto& [key, value] = *obj.begin();
    std::size_t index = find_name(info.names, key);
    if (index == Tree::npos) return fail(errors::unknown_variant(key, info.names));
    ValueSource payload(*ctx_, value);
    // The payload is a local, so the callback must not keep the pointer.
    return on_variant(index, &payload);
  }
  if (v_->is_string()) {
    const auto& s = v_->get_ref<const std::string&>();
    std::size_t index = find_name(info.names, s);
    if (index == Tree::npos) return fail(errors::unknown_variant(s, info.names));
    // The cast gives both calls the same argument type; a plain nullptr would reach a generic
    // callback as std::nullptr_t.
    return on_variant(index, static_cast<ValueSource*>(nullptr));
  }
  return fail(errors::invalid_type(found(*v_), "string or map"));
}

}  // namespace qs::protocol
