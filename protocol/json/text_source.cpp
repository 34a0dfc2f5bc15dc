// The reading half of the text reader: objects and arrays, whole values
// (skipped, buffered or built), and the reader's operations, on the tokens
// of text_source_tokens.cpp.
#include "protocol/json/text_source.h"

#include "protocol/json/plain_run.h"

#include <vector>

namespace qs::protocol {

namespace {

// Event sinks for the one value walker: skipping, buffering into a tree, and
// building an in-memory value.
struct SkipSink {
  // The calls do nothing, but walk() still parses each token before making them, so a skipped
  // value with broken syntax fails just as a read one would.
  void null() {}
  void boolean(bool) {}
  void number(const Number&) {}
  void string(std::string_view, bool) {}
  void key(std::string_view, bool) {}
  std::size_t begin_array() { return 0; }
  std::size_t begin_object() { return 0; }
  void end(std::size_t, std::size_t) {}
};

struct TreeSink {
  Tree& t;
  void null() { t.push_null(); }
  void boolean(bool b) { t.push_bool(b); }
  void number(const Number& n) { t.push_number(n); }
  // `stable` is passed on so that the tree copies only text that will not outlive it; the rest
  // stays a view into the input.
  void string(std::string_view s, bool stable) { t.push_string(s, stable); }
  void key(std::string_view s, bool stable) { t.push_string(s, stable, Tree::Kind::Key); }
  // The index returned here comes back through end(), which lets close() complete the container's
  // node once its contents are known.
  std::size_t begin_array() { return t.open(Tree::Kind::Array); }
  std::size_t begin_object() { return t.open(Tree::Kind::Object); }
  void end(std::size_t at, std::size_t count) { t.close(at, count); }
};

// Builds an in-memory value; of repeated keys the last member stays.
struct ValueSink {
  JsonValue& root;
  // The open containers, innermost last. The pointers lead into their parents' storage and stay
  // valid because a parent gets no new element until its open child has been popped by end().
  std::vector<JsonValue*> stack;
  // One slot is enough for any depth: place() uses the key before a nested object can overwrite
  // it. In {"a":{"b":1}} the inner object is already stored under "a" when "b" arrives.
  std::string pending_key;
  bool started = false;

  // Puts `v` where the walk currently stands and returns the stored value, not the argument, so
  // that begin_array() and begin_object() can push its address. The first call fills the root;
  // each later one needs an open container on the stack.
  JsonValue& place(JsonValue v) {
    if (!started) {
      started = true;
      root = std::move(v);
      return root;
    }
    JsonValue* top = stack.back();
    if (top->is_array()) {
      auto& arr = top->get_ref<JsonValue::array_t&>();
      arr.push_back(std::move(v));
      return arr.back();
    }
    // operator[] finds the existing slot of a repeated key and the assignment replaces its value,
    // which is how the last member wins.
    auto& slot = top->get_ref<JsonValue::object_t&>()[pending_key];
    slot = std::move(v);
    return slot;
  }
  void null() { place(JsonValue(nullptr)); }
  void boolean(bool b) { place(JsonValue(b)); }
  void number(const Number& n) {
    switch (n.kind) {
      case Number::Kind::U64: place(JsonValue(n.u)); break;
      case Number::Kind::I64: place(JsonValue(n.i)); break;
      case Number::Kind::F64: place(JsonValue(n.d)); break;
    }
  }
  void string(std::string_view s, bool) { place(JsonValue(std::string(s))); }
  void key(std::string_view s, bool) { pending_key.assign(s); }
  std::size_t begin_array() {
    stack.push_back(&place(JsonValue::array()));
    return 0;
  }
  std::size_t begin_object() {
    stack.push_back(&place(JsonValue::object()));
    return 0;
  }
  void end(std::size_t, std::size_t) { stack.pop_back(); }
};

}  // namespace

// ---- TextMap / TextSeq ----

bool TextMap::next_key(std::string_view& key, bool& done, bool* stable) {
  // Leaves the reader after the key and before the colon; the caller must consume the colon and
  // the value before calling again. When `done` is set the closing brace is still unread and is
  // the caller's to eat.
  TextSource& s = *s_;
  int c = s.peek_ws();
  if (c == '}') {
    done = true;
    return true;
  }
  // A comma counts as a separator only after the first member. In {,"a":1} it falls to the next
  // branch and ends as "key must be a string", while {"a":1 "b":2} fails there for want of a
  // comma.
  if (c == ',' && !first_) {
    s.eat();
    c = s.peek_ws();
  } else if (c >= 0) {
    if (!first_) return s.fail_peek(errors::kExpectedObjectCommaOrEnd);
    first_ = false;
  } else {
    return s.fail_peek(errors::kEofObject);
  }
  done = false;
  if (c == '"') {
    s.eat();
    bool st;
    if (!s.parse_str(key, st)) return false;
    if (stable) *stable = st;
    return true;
  }
  // An end brace without a comma before it has returned above, so this one follows a comma, as in
  // {"a":1,}.
  if (c == '}') return s.fail_peek(errors::kTrailingComma);
  if (c < 0) return s.fail_peek(errors::kEofValue);
  return s.fail_peek(errors::kKeyMustBeString);
}

bool TextMap::skip_value() {
  if (!s_->parse_colon()) return false;
  return s_->skip();
}

bool TextSeq::next(bool& has) {
  // Works like TextMap::next_key: it stops in front of an element, or in front of the closing
  // bracket with `has` false. In [,1] the first comma is not rejected here; `has` becomes true and
  // reading the element then fails on the comma.
  TextSource& s = *s_;
  int c = s.peek_ws();
  if (c == ']') {
    has = false;
    return true;
  }
  if (c == ',' && !first_) {
    s.eat();
    c = s.peek_ws();
  } else if (c >= 0) {
    if (!first_) return s.fail_peek(errors::kExpectedListCommaOrEnd);
    first_ = false;
  } else {
    return s.fail_peek(errors::kEofList);
  }
  if (c == ']') return s.fail_peek(errors::kTrailingComma);
  if (c < 0) return s.fail_peek(errors::kEofValue);
  has = true;
  return true;
}

// ---- whole values ----

template <class Sink>
bool TextSource::walk(Sink& sink) {
  // Reads one value and reports it to the sink in document order, a container's begin before its
  // contents and its end after them. On false the sink may hold a half-built value, which callers
  // must not use.
  int c = peek_ws();
  if (c < 0) return fail_peek(errors::kEofValue);
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      sink.null();
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      sink.boolean(true);
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      sink.boolean(false);
      return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      // The first byte is not eaten beforehand, unlike for strings and words, because it is part
      // of the number.
      if (!parse_number(n)) return false;
      sink.number(n);
      return true;
    }
    case '"': {
      eat();
      std::string_view s;
      bool stable;
      if (!parse_str(s, stable)) return false;
      sink.string(s, stable);
      return true;
    }
    case '[': {
      // walk() calls itself for each nested value, so enter() must agree to one more level before
      // anything inside is read; leave() gives the level back at the closing bracket.
      if (!enter()) return false;
      eat();
      std::size_t at = sink.begin_array();
      std::size_t count = 0;
      TextSeq seq(*this);
      for (;;) {
        bool has;
        if (!seq.next(has)) return false;
        if (!has) break;
        if (!walk(sink)) return false;
        ++count;
      }
      eat();  // ']'
      leave();
      sink.end(at, count);
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      std::size_t at = sink.begin_object();
      std::size_t count = 0;
      TextMap map(*this);
      for (;;) {
        std::string_view key;
        bool done, stable = true;
        if (!map.next_key(key, done, &stable)) return false;
        if (done) break;
        // Handed over before the value is read: an unstable key lies in a scratch buffer, so the
        // sink has to take it while it is still intact.
        sink.key(key, stable);
        if (!parse_colon()) return false;
        if (!walk(sink)) return false;
        ++count;
      }
      eat();  // '}'
      leave();
      sink.end(at, count);
      return true;
    }
    default:
      return fail_peek(errors::kExpectedValue);
  }
}

bool TextSource::skip() {
  SkipSink sink;
  return walk(sink);
}

bool TextSource::parse_into(Tree& t) {
  // Appends to whatever the tree already holds, so callers that expect the value at node 0 clear
  // the tree first.
  TreeSink sink{t};
  return walk(sink);
}

bool TextSource::parse_value_into(JsonValue& out) {
  ValueSink sink{out, {}, {}, false};
  return walk(sink);
}

// ---- reader operations ----

bool TextSource::number(Number& n, std::string_view expect) {
  int c = peek_ws();
  if (c < 0) return fail_peek(errors::kEofValue);
  if (c == '-' || (c >= '0' && c <= '9')) return parse_number(n);
  return peek_invalid_type(expect);
}

bool TextSource::read_bool(bool& out) {
  int c = peek_ws();
  if (c < 0) return fail_peek(errors::kEofValue);
  if (c == 't') {
    eat();
    // Set before the rest of the word is checked, so `out` means something only when true is
    // returned.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  return peek_invalid_type("a boolean");
}

bool TextSource::read_string(std::string& out) {
  int c = peek_ws();
  if (c < 0) return fail_peek(errors::kEofValue);
  if (c != '"') return peek_invalid_type("a string");
  eat();
  std::string_view s;
  if (!parse_str(s)) return false;
  out.assign(s);
  return true;
}

bool TextSource::read_null(bool& was_null) {
  if (peek_ws() == 'n') {
    eat();
    was_null = true;
    return parse_ident("ull");
  }
  // Any other byte, and even the end of the input, is a success here with nothing of the value
  // consumed; the read that follows reports what is wrong.
  was_null = false;
  return true;
}

bool TextSource::read_unit(std::string_view expect) {
  int c = peek_ws();
  if (c < 0) return fail_peek(errors::kEofValue);
  if (c == 'n') {
    eat();
    return parse_ident("ull");
  }
  return peek_invalid_type(expect);
}

bool TextSource::read_any(JsonValue& out) { return parse_value_into(out); }

bool TextSource::bufferable() {
  // Measures all the input left, not just the value, whose end is not yet known. A small value
  // followed by 4 GiB of text is therefore refused too.
  if (static_cast<std::size_t>(end_ - p_) < Tree::kMaxText) return true;
  return fail_here(errors::kTooLargeToBuffer);
}

bool TextSource::buffer(TreeSource& root) {
  Tree& t = ctx_->tree;
  // The read has a single tree, so this ends the life of every TreeSource and JsonView made over
  // it earlier. It also drops what a failed attempt left behind and makes the new value's root
  // node 0.
  t.clear();
  if (!bufferable() || !parse_into(t)) return false;
  root = TreeSource(*ctx_, 0);
  return true;
}

bool TextSource::view(std::optional<JsonView>& out) {
  Tree& t = ctx_->tree;
  t.clear();
  if (!bufferable() || !parse_into(t)) return false;
  // The view refers to the shared tree and holds good only until the next buffer(), view() or
  // read_tagged_prefix() of the same read.
  out.emplace(t, 0);
  return true;
}

bool TextSource::read_identifier(std::span<const std::string_view> names, std::size_t& index) {
  int k = peek_ws();
  if (k < 0) return fail_peek(errors::kEofValue);
  if (k != '"') return peek_invalid_type("variant identifier");
  eat();
  std::string_view s;
  if (!parse_str(s)) return false;
  index = find_name(names, s);
  if (index == Tree::npos) return fail_here(errors::unknown_variant(s, names));
  return true;
}

namespace {

// Past the closing quote of the string whose opening quote `p` is after;
// `end` when it is not closed. Nothing is checked.
const char* pass_string(const char* p, const char* end) {
  for (;;) {
    p = detail::skip_plain_words(p, end);
    while (p < end && *p != '"' && *p != '\\') ++p;
    if (p >= end) return end;
    if (*p == '"') return p + 1;
    p += 2;  // an escape: the byte after the reverse solidus is never the end
  }
}

const char* pass_ws(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
  return p;
}

}  // namespace

bool TextSource::find_tag(const TagInfo& info, std::size_t& kind) {
  // Saves the position and the nesting allowance, since reading the tag moves the reader and the
  // value must afterwards be read again from its start.
  const Mark start = mark();
  const int c = peek_ws();
  if (c == '[') {
    // The tag is the first element.
    eat();
    if (!read_tag(info, kind)) return false;
  } else if (c == '{') {
    // Only looks for the tag member among the object's own: the bytes on the
    // way are not checked here (the kind's reader reads every one of them).
    const char* p = p_ + 1;
    for (;;) {
      p = pass_ws(p, end_);
      if (p >= end_ || *p != '"') return false;
      const char* key = p + 1;
      p = pass_string(key, end_);
      if (p >= end_) return false;
      // Compares the bytes as written, without the quotes; a tag key spelled with escapes does not
      // match and is passed over like any other member.
      const bool is_tag = same_key(std::string_view(key, static_cast<std::size_t>(p - 1 - key)), info.tag_key);
      p = pass_ws(p, end_);
      if (p >= end_ || *p != ':') return false;
      ++p;
      if (is_tag) break;
      // Past the value, to the comma after it.
      int depth = 0;
      for (;;) {
        // For {"a":[1,2],"t":"x"} the bracket raises the depth to 1, the comma inside is ignored,
        // the closing bracket brings it back to 0, and the next comma ends the value. Strings are
        // passed whole so that brackets and commas in them do not count.
        p = detail::skip_to_structural(p, end_);
        if (p >= end_) return false;
        const char b = *p;
        if (b == '"') {
          p = pass_string(p + 1, end_);
          continue;
        }
        ++p;
        if (b == '{' || b == '[') {
          ++depth;
        } else if (b == '}' || b == ']') {
          if (depth-- == 0) return false;  // the object ended without the tag
        } else if (b == ',' && depth == 0) {
          break;
        }
      }
    }
    // Places the reader just after the tag's colon, so that the ordinary tag reading and its
    // checks apply to the value.
    p_ = p;
    if (!read_tag(info, kind)) return false;
  } else {
    return false;
  }
  p_ = start.p;
  depth_left_ = start.depth_left;
  return true;
}

bool TextSource::peek_first_key(std::string_view& key) const {
  const char* p = pass_ws(p_, end_);
  if (p >= end_ || *p != '{') return false;
  p = pass_ws(p + 1, end_);
  if (p >= end_ || *p != '"') return false;
  const char* k = ++p;
  while (p < end_ && *p != '"' && *p != '\\') ++p;
  // A key with an escape is not reported, because its raw bytes are not its text. False only means
  // no key to show: no error is set and the reader has not moved.
  if (p >= end_ || *p != '"') return false;
  key = std::string_view(k, static_cast<std::size_t>(p - k));
  return true;
}

bool TextSource::read_tagged_prefix(const TagInfo& info, std::size_t& kind, TreeSource& rest) {
  int c = peek_ws();
  if (c < 0) return fail_peek(errors::kEofValue);
  if (!bufferable()) return false;
  auto read_tag = [&] { return this->read_tag(info, kind); };
  Tree& t = ctx_->tree;
  if (c == '{') {
    if (!enter()) return false;
    eat();
    t.clear();
    // The container is opened by hand rather than through walk() so that the tag can be left out.
    // {"t":"k","x":1} with tag key "t" becomes an object with count 1: the root, the key "x" and
    // the number.
    std::size_t root = t.open(Tree::Kind::Object);
    std::size_t count = 0;
    bool have_tag = false;
    TreeSink sink{t};
    TextMap map(*this);
    // The lambda gathers all failures into `ok`, so close_after() and leave() run whichever way
    // the loop ended.
    bool ok = [&] {
      for (;;) {
        std::string_view key;
        bool done, stable = true;
        if (!map.next_key(key, done, &stable)) return false;
        if (done) break;
        if (key == info.tag_key) {
          if (have_tag) return fail(errors::duplicate_field(info.tag_key));
          if (!parse_colon() || !read_tag()) return false;
          have_tag = true;
        } else {
          // Members may come before the tag, when the kind is still unknown, which is why they are
          // buffered instead of being read directly.
          t.push_string(key, stable, Tree::Kind::Key);
          if (!parse_colon() || !walk(sink)) return false;
          ++count;
        }
      }
      if (!have_tag) return fail(errors::missing_field(info.tag_key));
      return true;
    }();
    ok = close_after(ok, '}');
    leave();
    if (!ok) return fix(false);
    t.close(root, count);
    rest = TreeSource(*ctx_, root);
    return true;
  }
  if (c == '[') {
    if (!enter()) return false;
    eat();
    t.clear();
    std::size_t root = t.open(Tree::Kind::Array);
    std::size_t count = 0;
    TreeSink sink{t};
    TextSeq seq(*this);
    // In an array the tag has to be the first element, so an empty array is reported as a missing
    // tag. Only the elements after it are stored and counted: ["k",1,2] gives a count of 2.
    bool ok = [&] {
      bool has;
      if (!seq.next(has)) return false;
      if (!has) return fail(errors::missing_field(info.tag_key));
      if (!read_tag()) return false;
      for (;;) {
        if (!seq.next(has)) return false;
        if (!has) break;
        if (!walk(sink)) return false;
        ++count;
      }
      return true;
    }();
    ok = close_after(ok, ']');
    leave();
    if (!ok) return fix(false);
    t.close(root, count);
    rest = TreeSource(*ctx_, root);
    return true;
  }
  std::string expect = "internally tagged enum ";
  expect += info.name;
  return peek_invalid_type(expect);
}

}  // namespace qs::protocol
