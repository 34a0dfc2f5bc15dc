/*
 * Keeps JSON values as a flat run of nodes in document order and reads them back by index. A
 * container's node records where its contents end, so a whole subtree is stepped over at once; an
 * object's members are each a key node followed by the value's nodes. A tree is filled by pushes,
 * with a container opened before its contents and closed after them. The readers then walk the
 * tree held in the shared ReadContext, where they also leave their errors, and can pass over one
 * member or element, the tag. Buffers are lent by a per-thread spare to one tree at a time.
 */
#include "protocol/json/source.h"

#include <utility>

#include "base/numbers.h"

namespace qs::protocol {

// ---- Tree ----

void Tree::push_null() { push(Kind::Null); }

void Tree::push_bool(bool b) { push(b ? Kind::True : Kind::False); }

void Tree::push_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: nodes_[push(Kind::U64)].u = n.u; break;
    case Number::Kind::I64: nodes_[push(Kind::I64)].i = n.i; break;
    case Number::Kind::F64: nodes_[push(Kind::F64)].d = n.d; break;
  }
}

// Forgets every node but keeps up to n blocks for reuse; n counts blocks, not nodes.
void Tree::Nodes::shrink_to(std::size_t n) {
  size_ = 0;
  if (blocks_.size() > n) blocks_.resize(n);
}

// A stable text is only pointed to and must outlive the use of the tree. Any other text is copied
// to the arena, and the node holds its offset rather than a pointer, because the arena may move as
// it grows.
void Tree::push_string(std::string_view s, bool stable, Kind kind) {
  Node& nd = nodes_[push(kind)];
  nd.len = static_cast<std::uint32_t>(s.size());  // no longer than the text (kMaxText)
  if (stable) {
    nd.ptr = s.data();
  } else {
    nd.in_arena = true;
    nd.u = arena_.size();
    arena_.append(s);
  }
}

std::size_t Tree::open(Kind kind) {
  const std::size_t i = push(kind);
  nodes_[i].end = i + 1;  // empty until closed
  return i;
}

// Everything pushed since the matching open becomes the contents. For [1,[2]] the nodes are 0
// outer array, 1 number, 2 inner array, 3 number: the inner closes with count 1 and end 4, the
// outer with count 2 and end 4. `count` is elements or members, not nodes.
void Tree::close(std::size_t index, std::size_t count) {
  nodes_[index].count = static_cast<std::uint32_t>(count);  // fewer than the text's bytes
  nodes_[index].end = nodes_.size();
}

Found Tree::found(std::size_t i) const {
  const Node& n = nodes_[i];
  switch (n.kind) {
    case Kind::Null: return Found::null();
    case Kind::False: return Found::boolean(false);
    case Kind::True: return Found::boolean(true);
    case Kind::U64: return Found::unsigned_int(n.u);
    case Kind::I64: return Found::signed_int(n.i);
    case Kind::F64: return Found::floating(n.d);
    case Kind::String:
    case Kind::Key: return Found::str(text(n));
    case Kind::Array: return Found::seq();
    case Kind::Object: return Found::map();
  }
  return Found::null();
}

namespace {
// Buffers kept per thread so that reading a message does not allocate them afresh.
struct Spare {
  Tree::Nodes nodes;
  std::string arena;
  // True while a tree on this thread holds the buffers. A second tree that asks meanwhile goes on
  // with its own.
  bool taken = false;
};
thread_local Spare spare;
}  // namespace

void Tree::adopt_spare() {
  if (spare.taken) return;
  spare.taken = true;
  has_spare_ = true;
  // Swapping hands over the capacity without copying.
  nodes_.swap(spare.nodes);
  arena_.swap(spare.arena);
  clear();
}

void Tree::return_spare() {
  // Only the tree that took the spare may give it back; otherwise a second tree would overwrite
  // buffers still on loan. Texts and nodes obtained from this tree are no longer usable
  // afterwards.
  if (!has_spare_) return;
  clear();
  // Very large buffers are let go rather than kept.
  nodes_.shrink_to(64);
  // Clearing would keep the capacity, so swapping with a temporary is what frees an arena of more
  // than 1 MiB.
  if (arena_.capacity() > (1u << 20)) std::string().swap(arena_);
  nodes_.swap(spare.nodes);
  arena_.swap(spare.arena);
  spare.taken = false;
  has_spare_ = false;
}

// ---- JsonView ----

JsonView::Kind JsonView::kind() const {
  // A view looks either at a JsonValue (value_ set) or at a node of a tree, and each accessor
  // makes this choice first.
  if (value_) {
    switch (value_->type()) {
      case JsonValue::value_t::boolean: return Kind::Bool;
      case JsonValue::value_t::number_integer:
      case JsonValue::value_t::number_unsigned:
      case JsonValue::value_t::number_float: return Kind::Number;
      case JsonValue::value_t::string: return Kind::String;
      case JsonValue::value_t::array:
      case JsonValue::value_t::binary: return Kind::Array;
      case JsonValue::value_t::object: return Kind::Object;
      default: return Kind::Null;
    }
  }
  switch (tree_->node(node_).kind) {
    case Tree::Kind::False:
    case Tree::Kind::True: return Kind::Bool;
    case Tree::Kind::U64:
    case Tree::Kind::I64:
    case Tree::Kind::F64: return Kind::Number;
    case Tree::Kind::String:
    case Tree::Kind::Key: return Kind::String;
    case Tree::Kind::Array: return Kind::Array;
    case Tree::Kind::Object: return Kind::Object;
    default: return Kind::Null;
  }
}

// Empty when the value is no number. Integers beyond 2^53 may be rounded by the conversion to
// double.
std::optional<double> JsonView::number() const {
  if (value_) {
    // Tested before the signed case, because is_number_integer also holds for unsigned values, and
    // those above the signed range would come out wrong there.
    if (value_->is_number_unsigned()) return static_cast<double>(value_->get<std::uint64_t>());
    if (value_->is_number_integer()) return static_cast<double>(value_->get<std::int64_t>());
    if (value_->is_number_float()) return value_->get<double>();
    return std::nullopt;
  }
  const auto& n = tree_->node(node_);
  switch (n.kind) {
    case Tree::Kind::U64: return static_cast<double>(n.u);
    case Tree::Kind::I64: return static_cast<double>(n.i);
    case Tree::Kind::F64: return n.d;
    default: return std::nullopt;
  }
}

std::optional<bool> JsonView::boolean() const {
  if (value_) {
    if (value_->is_boolean()) return value_->get<bool>();
    return std::nullopt;
  }
  const auto& n = tree_->node(node_);
  if (n.kind == Tree::Kind::True) return true;
  if (n.kind == Tree::Kind::False) return false;
  return std::nullopt;
}

// The result is a view, valid only as long as the value or tree behind it is left unchanged.
std::optional<std::string_view> JsonView::string() const {
  if (value_) {
    if (value_->is_string()) return std::string_view(value_->get_ref<const std::string&>());
    return std::nullopt;
  }
  const auto& n = tree_->node(node_);
  if (n.kind == Tree::Kind::String) return tree_->text(n);
  return std::nullopt;
}

std::size_t JsonView::size() const {
  if (value_) return value_->is_array() || value_->is_object() ? value_->size() : 0;
  const auto& n = tree_->node(node_);
  return n.kind == Tree::Kind::Array || n.kind == Tree::Kind::Object ? n.count : 0;
}

// `i` must be below size(), as it is not checked. In a tree the elements before it are stepped
// over one subtree at a time, so the cost grows with `i`.
JsonView JsonView::element(std::size_t i) const {
  if (value_) return JsonView((*value_)[i]);
  std::size_t cur = node_ + 1;
  for (std::size_t k = 0; k < i; ++k) cur = tree_->next(cur);
  return JsonView(*tree_, cur);
}

// ---- TreeMap / TreeSeq ----

TreeMap::TreeMap(ReadContext& ctx, std::size_t object, std::size_t excluded)
    : ctx_(&ctx), cur_(object + 1), end_(ctx.tree.node(object).end), excluded_(excluded) {}

bool TreeMap::next_key(std::string_view& key, bool& done) {
  // cur_ is on a key, so the value begins at cur_ + 1 and next lands on the following key. This
  // comes before the end test because the tag may be the last member. One test is enough, as only
  // one member is excluded.
  if (cur_ == excluded_) cur_ = ctx_->tree.next(cur_ + 1);
  if (cur_ >= end_) {
    done = true;
    return true;
  }
  done = false;
  // cur_ stays on the key, whose value is the node after it.
  key = ctx_->tree.text(ctx_->tree.node(cur_));
  return true;
}

TreeSeq::TreeSeq(ReadContext& ctx, std::size_t array, std::size_t excluded)
    : ctx_(&ctx), cur_(array + 1), end_(ctx.tree.node(array).end), excluded_(excluded) {}

// Apart from passing the excluded element this only looks, so asking again gives the same answer.
bool TreeSeq::next(bool& has) {
  skip_excluded();
  has = cur_ < end_;
  return true;
}

// `consumed` is the number of elements the caller has read. The leftovers are counted to the end
// so that the message gives the full length: 2 read and 3 left report length 5 where 2 were
// expected. The excluded tag is not counted.
bool TreeSeq::finish(std::size_t consumed) {
  std::size_t remaining = 0;
  for (;;) {
    skip_excluded();
    if (cur_ >= end_) break;
    cur_ = ctx_->tree.next(cur_);
    ++remaining;
  }
  if (remaining == 0) return true;
  ctx_->err.text = errors::invalid_length(consumed + remaining, errors::elements_in_sequence(consumed));
  // The text reader adds the position later, through fix.
  ctx_->err.positioned = false;
  return false;
}

// ---- TreeSource ----

bool TreeSource::number(Number& out, std::string_view expect) {
  const auto& nd = n();
  switch (nd.kind) {
    case Tree::Kind::U64: out.kind = Number::Kind::U64; out.u = nd.u; return true;
    case Tree::Kind::I64: out.kind = Number::Kind::I64; out.i = nd.i; return true;
    case Tree::Kind::F64: out.kind = Number::Kind::F64; out.d = nd.d; return true;
    default: return fail(errors::invalid_type(ctx_->tree.found(node_), expect));
  }
}

bool TreeSource::read_bool(bool& out) {
  switch (n().kind) {
    case Tree::Kind::True: out = true; return true;
    case Tree::Kind::False: out = false; return true;
    default: return fail(errors::invalid_type(ctx_->tree.found(node_), "a boolean"));
  }
}

bool TreeSource::read_string(std::string& out) {
  if (n().kind != Tree::Kind::String) return fail(errors::invalid_type(ctx_->tree.found(node_), "a string"));
  out.assign(ctx_->tree.text(n()));
  return true;
}

// Does not fail: for another kind of value it only reports false, and the caller can still read
// that value.
bool TreeSource::read_null(bool& was_null) {
  was_null = n().kind == Tree::Kind::Null;
  return true;
}

bool TreeSource::read_unit(std::string_view expect) {
  const auto& nd = n();
  // A buffered unit is null, or an empty object.
  if (nd.kind == Tree::Kind::Null) return true;
  if (nd.kind == Tree::Kind::Object && nd.count == 0) return true;
  return fail(errors::invalid_type(ctx_->tree.found(node_), expect));
}

bool TreeSource::read_any(JsonValue& out) {
  out = value_from_tree(ctx_->tree, node_);
  return true;
}

// On success `rest` is the same node with the tag left out, so the kind's reader sees just its own
// members or elements. Nothing is copied or removed from the tree.
bool TreeSource::read_tagged_prefix(const TagInfo& info, std::size_t& kind, TreeSource& rest) {
  const Tree& t = ctx_->tree;
  const auto& nd = n();
  // The tag value: a tag text, or the kind's index in declaration order.
  auto read_tag = [&](std::size_t at) {
    const auto& v = t.node(at);
    if (v.kind == Tree::Kind::String) {
      std::string_view s = t.text(v);
      kind = find_name(info.tags, s);
      if (kind == Tree::npos) return fail(errors::unknown_variant(s, info.tags));
      return true;
    }
    if (v.kind == Tree::Kind::U64) {
      // Indexes count from zero: with 3 tags, 2 is accepted and 3 fails.
      if (v.u >= info.tags.size())
        return fail(errors::invalid_value(Found::unsigned_int(v.u), errors::variant_index(info.tags.size())));
      kind = static_cast<std::size_t>(v.u);
      return true;
    }
    return fail(errors::invalid_type(t.found(at), "variant identifier"));
  };
  if (nd.kind == Tree::Kind::Object) {
    std::size_t tag_at = Tree::npos;
    // Steps from key to key over values of whatever depth: in {"a":[1],"b":2} at node 0 the keys
    // are nodes 1 and 4. The walk goes on after the tag is found, as a second one must be
    // reported.
    for (std::size_t i = node_ + 1; i < nd.end; i = t.next(i + 1)) {
      if (t.text(t.node(i)) != info.tag_key) continue;
      // Checked before the second tag's value is read, so the duplicate is reported even if that
      // value is bad too.
      if (tag_at != Tree::npos) return fail(errors::duplicate_field(info.tag_key));
      if (!read_tag(i + 1)) return false;
      tag_at = i;
    }
    if (tag_at == Tree::npos) return fail(errors::missing_field(info.tag_key));
    rest = TreeSource(*ctx_, node_, tag_at);
    return true;
  }
  if (nd.kind == Tree::Kind::Array) {
    // The array form has its tag as the first element, so an empty array is a missing tag.
    if (nd.count == 0) return fail(errors::missing_field(info.tag_key));
    if (!read_tag(node_ + 1)) return false;
    // Here the excluded index is the element itself, while for an object it is the key's node.
    rest = TreeSource(*ctx_, node_, node_ + 1);
    return true;
  }
  std::string expect = "internally tagged enum ";
  expect += info.name;
  return fail(errors::invalid_type(t.found(node_), expect));
}

// ---- conversions ----

namespace {
// Appends the nodes of `v`, or returns false when it nests too deeply, leaving the tree partly
// filled with containers not closed. Texts and keys are stored as views into `v`, which must
// therefore outlive the tree's use and stay unchanged.
bool tree_from_value_at(Tree& tree, const JsonValue& v, int depth_left) {
  switch (v.type()) {
    case JsonValue::value_t::boolean:
      tree.push_bool(v.get<bool>());
      return true;
    case JsonValue::value_t::number_unsigned: {
      Number n;
      n.kind = Number::Kind::U64;
      n.u = v.get<std::uint64_t>();
      tree.push_number(n);
      return true;
    }
    case JsonValue::value_t::number_integer: {
      Number n;
      std::int64_t i = v.get<std::int64_t>();
      // Non-negative integers become U64 whatever their type in `v`, as parse_number does, so a
      // value reads alike from text and from a JsonValue.
      if (i >= 0) {
        n.kind = Number::Kind::U64;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Number::Kind::I64;
        n.i = i;
      }
      tree.push_number(n);
      return true;
    }
    case JsonValue::value_t::number_float: {
      Number n;
      n.kind = Number::Kind::F64;
      n.d = v.get<double>();
      tree.push_number(n);
      return true;
    }
    case JsonValue::value_t::string:
      tree.push_string(v.get_ref<const std::string&>(), /*stable=*/true);
      return true;
    case JsonValue::value_t::array: {
      std::size_t at = tree.open(Tree::Kind::Array);
      if (depth_left == 0) return false;
      for (const auto& e : v)
        if (!tree_from_value_at(tree, e, depth_left - 1)) return false;
      tree.close(at, v.size());
      return true;
    }
    case JsonValue::value_t::binary: {
      std::size_t at = tree.open(Tree::Kind::Array);
      for (auto b : v.get_binary()) {
        Number n;
        n.u = b;
        tree.push_number(n);
      }
      tree.close(at, v.get_binary().size());
      return true;
    }
    case JsonValue::value_t::object: {
      if (depth_left == 0) return false;
      std::size_t at = tree.open(Tree::Kind::Object);
      for (const auto& [k, e] : v.get_ref<const JsonValue::object_t&>()) {
        tree.push_string(k, /*stable=*/true, Tree::Kind::Key);
        if (!tree_from_value_at(tree, e, depth_left - 1)) return false;
      }
      tree.close(at, v.size());
      return true;
    }
    default:
      tree.push_null();
      return true;
  }
}
}  // namespace

// With 127, the 127th nested container still passes and the 128th fails, the same limit as
// TextSource's enter.
bool tree_from_value(Tree& tree, const JsonValue& v) { return tree_from_value_at(tree, v, 127); }


// Copies the texts, so the result does not depend on the tree or the input.
JsonValue value_from_tree(const Tree& tree, std::size_t node) {
  const auto& n = tree.node(node);
  switch (n.kind) {
    case Tree::Kind::Null: return JsonValue(nullptr);
    case Tree::Kind::False: return JsonValue(false);
    case Tree::Kind::True: return JsonValue(true);
    case Tree::Kind::U64: return JsonValue(n.u);
    case Tree::Kind::I64: return JsonValue(n.i);
    case Tree::Kind::F64: return JsonValue(n.d);
    case Tree::Kind::String:
    case Tree::Kind::Key: return JsonValue(std::string(tree.text(n)));
    case Tree::Kind::Array: {
      JsonValue a = JsonValue::array();
      auto& arr = a.get_ref<JsonValue::array_t&>();
      arr.reserve(n.count);
      // next passes over an element with all its contents, so only direct elements are visited
      // here and the recursion handles the rest.
      for (std::size_t i = node + 1; i < n.end; i = tree.next(i)) arr.push_back(value_from_tree(tree, i));
      return a;
    }
    case Tree::Kind::Object: {
      JsonValue o = JsonValue::object();
      auto& obj = o.get_ref<JsonValue::object_t&>();
      // When a key is repeated the assignment overwrites, so the last value stays.
      for (std::size_t i = node + 1; i < n.end; i = tree.next(i + 1))
        obj[std::string(tree.text(tree.node(i)))] = value_from_tree(tree, i + 1);
      return o;
    }
  }
  return JsonValue(nullptr);
}

}  // namespace qs::protocol
