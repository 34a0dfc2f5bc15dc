/*
 * Turns one node of a parsed JSON value into typed results, and walks its members and elements for
 * record and sequence readers. A reader returns false after storing a message in the shared
 * context, so callers stop at the first false. A tagged message is read in two steps: the tag is
 * looked up first, then a second source over the same value hides the tag from whatever reads the
 * rest.
 */
#include "protocol/json/value_source.h"

namespace qs::protocol {

// Does not move past the entry it reports: value() or skip_value() must follow each key, or the
// same key comes back. `key` views the object's own storage.
bool ValueMap::next_key(std::string_view& key, bool& done) {
  // Comes before the end test because the excluded key may be the last member: {"type":"bye"}
  // without "type" must report done. One step is enough, as keys do not repeat.
  if (it_ != end_ && !excluded_.empty() && it_->first == excluded_) ++it_;
  if (it_ == end_) {
    done = true;
    return true;
  }
  done = false;
  key = it_->first;
  return true;
}

// `consumed` is the caller's count, the rest is measured from the iterator. With 5 elements and 3
// consumed, 2 remain and the error names length 5 against 3 expected.
bool ValueSeq::finish(std::size_t consumed) {
  std::size_t remaining = static_cast<std::size_t>(end_ - it_);
  if (remaining == 0) return true;
  ctx_->err.text = errors::invalid_length(consumed + remaining, errors::elements_in_sequence(consumed));
  ctx_->err.positioned = false;
  return false;
}

Found ValueSource::found(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::boolean: return Found::boolean(v.get<bool>());
    case JsonValue::value_t::number_unsigned: return Found::unsigned_int(v.get<std::uint64_t>());
    case JsonValue::value_t::number_integer: {
      std::int64_t i = v.get<std::int64_t>();
      // Reported as unsigned whenever the sign allows, the same split number() makes, so 7 reads
      // alike however it was stored.
      if (i >= 0) return Found::unsigned_int(static_cast<std::uint64_t>(i));
      return Found::signed_int(i);
    }
    case JsonValue::value_t::number_float: return Found::floating(v.get<double>());
    case JsonValue::value_t::string: return Found::str(v.get_ref<const std::string&>());
    case JsonValue::value_t::array: return Found::seq();
    case JsonValue::value_t::object: return Found::map();
    case JsonValue::value_t::binary: return Found::bytes();
    default: return Found::null();
  }
}

// `kind` tells which of u, i and d was set; on a type mismatch `n` is left untouched.
bool ValueSource::number(Number& n, std::string_view expect) {
  switch (v_->type()) {
    case JsonValue::value_t::number_unsigned:
      n.kind = Number::Kind::U64;
      n.u = v_->get<std::uint64_t>();
      return true;
    case JsonValue::value_t::number_integer: {
      std::int64_t i = v_->get<std::int64_t>();
      if (i >= 0) {
        n.kind = Number::Kind::U64;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Number::Kind::I64;
        n.i = i;
      }
      return true;
    }
    case JsonValue::value_t::number_float:
      n.kind = Number::Kind::F64;
      n.d = v_->get<double>();
      return true;
    default:
      return fail(errors::invalid_type(found(*v_), expect));
  }
}

bool ValueSource::read_bool(bool& out) {
  if (!v_->is_boolean()) return fail(errors::invalid_type(found(*v_), "a boolean"));
  out = v_->get<bool>();
  return true;
}

bool ValueSource::read_string(std::string& out) {
  if (!v_->is_string()) return fail(errors::invalid_type(found(*v_), "a string"));
  out = v_->get_ref<const std::string&>();
  return true;
}

bool ValueSource::read_unit(std::string_view expect) {
  if (v_->is_null()) return true;
  return fail(errors::invalid_type(found(*v_), expect));
}

bool ValueSource::buffer(TreeSource& root) {
  Tree& t = ctx_->tree;
  // The tree belongs to the context, so filling it discards what an earlier call put there.
  t.clear();
  if (!tree_from_value(t, *v_)) return fail(std::string(errors::kRecursionLimit));
  root = TreeSource(*ctx_, 0);
  return true;
}

// `rest` is assigned only on success and refers to the same value, not a copy.
bool ValueSource::read_tagged_prefix(const TagInfo& info, std::size_t& kind, ValueSource& rest) {
  auto read_tag = [&](const JsonValue& tag) {
    if (!tag.is_string()) return fail(errors::invalid_type(found(tag), "variant identifier"));
    const auto& s = tag.get_ref<const std::string&>();
    // On an unknown tag `kind` is left at npos, so it may be used only after a true return.
    kind = find_name(info.tags, s);
    if (kind == Tree::npos) return fail(errors::unknown_variant(s, info.tags));
    return true;
  };
  if (v_->is_object()) {
    const auto& obj = v_->get_ref<const JsonValue::object_t&>();
    auto it = obj.find(std::string(info.tag_key));
    if (it == obj.end()) return fail(errors::missing_field(info.tag_key));
    if (!read_tag(it->second)) return false;
    rest = ValueSource(*ctx_, *v_);
    // Keeps a view of the tag key, whose characters must outlive `rest`. read_struct hands it to
    // ValueMap.
    rest.excluded_key_ = info.tag_key;
    return true;
  }
  if (v_->is_array()) {
    const auto& arr = v_->get_ref<const JsonValue::array_t&>();
    // An empty array has no place for the tag, so it fails like an object without the tag member;
    // this also keeps front() valid.
    if (arr.empty()) return fail(errors::missing_field(info.tag_key));
    if (!read_tag(arr.front())) return false;
    rest = ValueSource(*ctx_, *v_);
    rest.skip_first_ = true;
    return true;
  }
  std::string expect = "internally tagged enum ";
  expect += info.name;
  return fail(errors::invalid_type(found(*v_), expect));
}

}  // namespace qs::protocol
