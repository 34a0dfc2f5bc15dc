// The readers' common ground: the error slot of one read, numbers as the
// reader sees them, the buffered tree that keeps a value exactly as the text
// said it (member order, repeated keys, integer or float), and the reader
// over that tree.
//
// Every reader ("source") offers the same operations, so one typed reader
// serves the three ways a value is read: straight from text (TextSource),
// from a buffered copy of text (TreeSource) and from an in-memory JSON value
// (ValueSource). Operations return false on failure, with the error in the
// read's ReadContext; each reads exactly one value:
//   number(n, expect)         any JSON number (else invalid type, naming `expect`)
//   read_bool / read_string   a flag / a text
//   read_null(was_null)       consumes a null if one stands there (optional values)
//   read_unit(expect)         a unit: null (a buffered copy also takes {})
//   read_any(value)           any value, as an in-memory value
//   read_seq(expect, f)       an array: f(seq) reads the elements with
//                             seq.next(has), seq.element(g), seq.finish(count)
//   read_struct(names, m, a)  an object, m(map) with map.next_key(key, done),
//                             map.value(g), map.skip_value(); or an array, a(seq)
//   view(view)                any value, as a JsonView
//   fail(text)                an error; text readers add where the value ended
//   fail_here(text)           an error at the reader's position (text readers)
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/errors.h"
#include "protocol/json/write.h"

namespace qs::protocol {

// A JSON number as written: non-negative integer, negative integer, or any
// number with a fraction or an exponent (also -0, which is a float).
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;

  double as_double() const {
    switch (kind) {
      case Kind::U64: return static_cast<double>(u);
      case Kind::I64: return static_cast<double>(i);
      case Kind::F64: return d;
    }
    return d;
  }
  Found found() const {
    switch (kind) {
      case Kind::U64: return Found::unsigned_int(u);
      case Kind::I64: return Found::signed_int(i);
      case Kind::F64: return Found::floating(d);
    }
    return Found::floating(d);
  }
};

// A value read into memory exactly as the text holds it. Nodes are stored in
// document order; a container's node is followed by its contents, an object's
// members as a key node followed by the value's nodes.
class Tree {
 public:
  enum class Kind : std::uint8_t { Null, False, True, U64, I64, F64, String, Key, Array, Object };
  // 16 bytes: a large buffered value costs about four times its text (a
  // short number and its comma), without the slack and the copy a growing
  // array would add (nodes are kept in blocks). Counts and lengths fit 32
  // bits: texts of 4 GiB and more are never buffered (kMaxText).
  struct Node {
    Kind kind = Kind::Null;
    bool in_arena = false;     // String/Key: text held in the tree's own buffer
    union {
      std::uint32_t count = 0;  // Array: elements; Object: members
      std::uint32_t len;        // String/Key length
    };
    union {
      std::uint64_t u = 0;     // U64, or String/Key offset into the arena
      std::int64_t i;          // I64
      double d;                // F64
      const char* ptr;         // String/Key text outside the arena
      std::size_t end;         // Array/Object: index one past this node's subtree
    };
  };
  static_assert(sizeof(Node) == 16);
  static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t kMaxText = std::numeric_limits<std::uint32_t>::max();

  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  void clear() {
    nodes_.clear();
    arena_.clear();
  }
  std::size_t size() const { return nodes_.size(); }
  const Node& node(std::size_t i) const { return nodes_[i]; }
  std::string_view text(const Node& n) const {
    if (n.in_arena) return std::string_view(arena_.data() + n.u, n.len);
    return std::string_view(n.ptr, n.len);
  }
  // The node after `i`'s subtree (its next sibling, when it has one).
  std::size_t next(std::size_t i) const {
    const Node& n = nodes_[i];
    return n.kind == Kind::Array || n.kind == Kind::Object ? n.end : i + 1;
  }

  // Building. `stable` says whether the text outlives the tree (a view into
  // the input) or must be copied (an unescaped copy in a scratch buffer).
  void push_null();
  void push_bool(bool b);
  void push_number(const Number& n);
  void push_string(std::string_view s, bool stable, Kind kind = Kind::String);
  std::size_t open(Kind kind);  // Array or Object; returns its index
  void close(std::size_t index, std::size_t count);

  // What a reader found at node `i`.
  Found found(std::size_t i) const;

  // The tree keeps its buffers' capacity between uses on one thread.
  void adopt_spare();
  void return_spare();

 private:
  // Nodes in blocks of a fixed size: growing never copies them, and the
  // room left over is less than a block.
 public:
  class Nodes {
   public:
    static constexpr std::size_t kShift = 10;
    static constexpr std::size_t kBlock = std::size_t{1} << kShift;
    Node& operator[](std::size_t i) { return blocks_[i >> kShift][i & (kBlock - 1)]; }
    const Node& operator[](std::size_t i) const { return blocks_[i >> kShift][i & (kBlock - 1)]; }
    std::size_t size() const { return size_; }
    std::size_t blocks() const { return blocks_.size(); }
    void clear() { size_ = 0; }
    // Keeps at most `n` blocks (their nodes are gone).
    void shrink_to(std::size_t n);
    std::size_t push() {
      if ((size_ >> kShift) == blocks_.size()) blocks_.push_back(std::make_unique<Node[]>(kBlock));
      Node& n = (*this)[size_];
      n = Node{};
      return size_++;
    }
    void swap(Nodes& o) noexcept {
      blocks_.swap(o.blocks_);
      std::swap(size_, o.size_);
    }

   private:
    std::vector<std::unique_ptr<Node[]>> blocks_;
    std::size_t size_ = 0;
  };

 private:
  std::size_t push(Kind kind) {
    const std::size_t i = nodes_.push();
    nodes_[i].kind = kind;
    return i;
  }
  Nodes nodes_;
  std::string arena_;
  bool has_spare_ = false;
};

// A read-only look at one JSON value, buffered or in memory; what custom
// (lenient) readers are handed.
class JsonView {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  JsonView(const Tree& tree, std::size_t node) : tree_(&tree), node_(node) {}
  explicit JsonView(const JsonValue& value) : value_(&value) {}

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  // Any JSON number, as the nearest double; nullopt for anything else.
  std::optional<double> number() const;
  std::optional<bool> boolean() const;
  std::optional<std::string_view> string() const;
  // Elements of an array or members of an object (a repeated key counts twice).
  std::size_t size() const;
  // Element `i` of an array (counts from the start: use elements() to go through all).
  JsonView element(std::size_t i) const;
  // Calls f(element) for each element of an array, in order.
  template <class F>
  void elements(F&& f) const;
  // Calls f(key, value) for each member of an object, in order, repeated keys included.
  template <class F>
  void members(F&& f) const;

 private:
  const Tree* tree_ = nullptr;
  std::size_t node_ = 0;
  const JsonValue* value_ = nullptr;
};

// The error of one read. Errors raised while reading text carry their
// position in `text` ("positioned"); others get it, if at all, from the text
// reader that buffered the value.
struct ReadError {
  std::string text;
  bool positioned = false;
};

// State shared by every reader taking part in one read.
struct ReadContext {
  ReadContext() { tree.adopt_spare(); }
  ~ReadContext() { tree.return_spare(); }
  ReadContext(const ReadContext&) = delete;
  ReadContext& operator=(const ReadContext&) = delete;

  ReadError err;
  Tree tree;  // the buffered copy, when a value had to be buffered
};

// Names used in the errors about records: "struct <name>", or
// "struct variant <enum_name>::<name>" for a kind of a tagged message.
struct StructNames {
  std::string_view enum_name;
  std::string_view name;
};

// A tagged message: its name, its tag key and its tag values in declaration order.
struct TagInfo {
  std::string_view name;
  std::string_view tag_key;
  std::span<const std::string_view> tags;
};

// An enumeration written as its name (or as an object with that name as its one key).
struct EnumInfo {
  std::string_view name;
  std::span<const std::string_view> names;
};

// Member keys are short: the length and the first byte settle most
// comparisons without a call.
inline bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a == b));
}

// Index of `s` among `names`, or npos.
inline std::size_t find_name(std::span<const std::string_view> names, std::string_view s) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return Tree::npos;
}

class TreeSource;

// Members of a buffered object, one excluded (the tag of a tagged message).
class TreeMap {
 public:
  TreeMap(ReadContext& ctx, std::size_t object, std::size_t excluded);
  bool next_key(std::string_view& key, bool& done);
  template <class F>
  bool value(F&& f);
  bool skip_value() {
    cur_ = ctx_->tree.next(cur_ + 1);
    return true;
  }

 private:
  ReadContext* ctx_;
  std::size_t cur_, end_, excluded_;
};

// Elements of a buffered array, one excluded (the tag of a tagged message).
class TreeSeq {
 public:
  TreeSeq(ReadContext& ctx, std::size_t array, std::size_t excluded);
  bool next(bool& has);
  template <class F>
  bool element(F&& f);
  // Elements left over after `consumed` were read fail with "invalid length".
  bool finish(std::size_t consumed);

 private:
  void skip_excluded() {
    if (cur_ == excluded_) cur_ = ctx_->tree.next(cur_);
  }
  ReadContext* ctx_;
  std::size_t cur_, end_, excluded_;
};

// Reads a buffered value. Errors carry no position.
class TreeSource {
 public:
  using Rest = TreeSource;

  TreeSource() = default;
  TreeSource(ReadContext& ctx, std::size_t node, std::size_t excluded = Tree::npos)
      : ctx_(&ctx), node_(node), excluded_(excluded) {}

  ReadContext& context() const { return *ctx_; }
  std::size_t node() const { return node_; }

  bool fail(std::string text) {
    ctx_->err.text = std::move(text);
    ctx_->err.positioned = false;
    return false;
  }
  bool fail_here(std::string text) { return fail(std::move(text)); }
  bool fix(bool ok) { return ok; }
  bool finish_buffered(bool ok) { return ok; }

  bool number(Number& n, std::string_view expect);
  bool read_bool(bool& out);
  bool read_string(std::string& out);
  bool read_null(bool& was_null);
  bool read_unit(std::string_view expect);
  bool read_any(JsonValue& out);
  bool skip() { return true; }

  template <class OnMap, class OnSeq>
  bool read_struct(const StructNames& names, OnMap&& on_map, OnSeq&& on_seq);
  template <class OnElems>
  bool read_seq(std::string_view expect, OnElems&& on_elems);
  bool read_tagged_prefix(const TagInfo& info, std::size_t& kind, TreeSource& rest);
  bool buffer(TreeSource& root) {
    root = *this;
    return true;
  }
  bool view(std::optional<JsonView>& out) {
    out.emplace(ctx_->tree, node_);
    return true;
  }
  template <class OnVariant>
  bool read_enum(const EnumInfo& info, OnVariant&& on_variant);

 private:
  const Tree::Node& n() const { return ctx_->tree.node(node_); }
  ReadContext* ctx_ = nullptr;
  std::size_t node_ = 0;
  std::size_t excluded_ = Tree::npos;
};

// Converts an in-memory value into a buffered tree (appending to `tree`).
// False when the value nests deeper than the reader's limit of 127.
bool tree_from_value(Tree& tree, const JsonValue& v);
// Converts the buffered value at `node` into an in-memory value; repeated
// keys keep the last member.
JsonValue value_from_tree(const Tree& tree, std::size_t node);

// ---- inline and template parts ----

template <class F>
void JsonView::members(F&& f) const {
  if (value_) {
    if (!value_->is_object()) return;
    for (const auto& [k, v] : value_->get_ref<const JsonValue::object_t&>()) f(std::string_view(k), JsonView(v));
    return;
  }
  const auto& n = tree_->node(node_);
  if (n.kind != Tree::Kind::Object) return;
  for (std::size_t i = node_ + 1; i < n.end; i = tree_->next(i + 1))
    f(tree_->text(tree_->node(i)), JsonView(*tree_, i + 1));
}

template <class F>
void JsonView::elements(F&& f) const {
  if (value_) {
    if (!value_->is_array()) return;
    for (const auto& e : *value_) f(JsonView(e));
    return;
  }
  const auto& n = tree_->node(node_);
  if (n.kind != Tree::Kind::Array) return;
  for (std::size_t i = node_ + 1; i < n.end; i = tree_->next(i)) f(JsonView(*tree_, i));
}

template <class F>
bool TreeMap::value(F&& f) {
  TreeSource sub(*ctx_, cur_ + 1);
  cur_ = ctx_->tree.next(cur_ + 1);
  return f(sub);
}

template <class F>
bool TreeSeq::element(F&& f) {
  TreeSource sub(*ctx_, cur_);
  cur_ = ctx_->tree.next(cur_);
  return f(sub);
}

template <class OnMap, class OnSeq>
bool TreeSource::read_struct(const StructNames& names, OnMap&& on_map, OnSeq&& on_seq) {
  switch (n().kind) {
    case Tree::Kind::Object: {
      TreeMap map(*ctx_, node_, excluded_);
      return on_map(map);
    }
    case Tree::Kind::Array: {
      TreeSeq seq(*ctx_, node_, excluded_);
      return on_seq(seq);
    }
    default:
      return fail(errors::invalid_type(ctx_->tree.found(node_), errors::struct_expect(names.enum_name, names.name)));
  }
}

template <class OnElems>
bool TreeSource::read_seq(std::string_view expect, OnElems&& on_elems) {
  if (n().kind != Tree::Kind::Array) return fail(errors::invalid_type(ctx_->tree.found(node_), expect));
  TreeSeq seq(*ctx_, node_, excluded_);
  return on_elems(seq);
}

template <class OnVariant>
bool TreeSource::read_enum(const EnumInfo& info, OnVariant&& on_variant) {
  const Tree& t = ctx_->tree;
  const auto& nd = n();
  if (nd.kind == Tree::Kind::Object) {
    if (nd.count != 1) return fail(errors::invalid_value(Found::map(), "map with a single key"));
    std::string_view key = t.text(t.node(node_ + 1));
    std::size_t index = find_name(info.names, key);
    if (index == Tree::npos) return fail(errors::unknown_variant(key, info.names));
    TreeSource payload(*ctx_, node_ + 2);
    return on_variant(index, &payload);
  }
  if (nd.kind == Tree::Kind::String) {
    std::string_view s = t.text(nd);
    std::size_t index = find_name(info.names, s);
    if (index == Tree::npos) return fail(errors::unknown_variant(s, info.names));
    return on_variant(index, static_cast<TreeSource*>(nullptr));
  }
  return fail(errors::invalid_type(t.found(node_), "string or map"));
}

}  // namespace qs::protocol
