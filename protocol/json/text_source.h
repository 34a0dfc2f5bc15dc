// Reading straight from JSON text: a strict pull reader over UTF-8 bytes
// that keeps its position, so that every error names the line and column
// where reading stopped. Nesting is limited to 127 arrays and objects.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/json/source.h"

namespace qs::protocol {

class TextSource;
class TaggedTextRest;

// Members of an object being read from text.
class TextMap {
 public:
  explicit TextMap(TextSource& s) : s_(&s) {}
  // The next key, or done at the closing brace (which is left for the caller).
  // `stable` (when given) tells whether the key is a view into the input.
  bool next_key(std::string_view& key, bool& done, bool* stable = nullptr);
  template <class F>
  bool value(F&& f);
  bool skip_value();

 private:
  TextSource* s_;
  bool first_ = true;
};

// Elements of an array being read from text.
class TextSeq {
 public:
  explicit TextSeq(TextSource& s) : s_(&s) {}
  // Whether another element follows; the closing bracket is left for the caller.
  bool next(bool& has);
  template <class F>
  bool element(F&& f);
  // Elements left over are reported when the array is closed ("trailing characters").
  bool finish(std::size_t) { return true; }

 private:
  TextSource* s_;
  bool first_ = true;
};

class TextSource {
 public:
  using Rest = TreeSource;

  TextSource(std::string_view text, ReadContext& ctx)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), ctx_(&ctx) {}
  TextSource(const TextSource&) = delete;
  TextSource& operator=(const TextSource&) = delete;

  ReadContext& context() const { return *ctx_; }

  // ---- failures ----
  // An error without a position yet; the text reader gives it the position
  // where it stands when the current value is done (see fix).
  bool fail(std::string text);
  // An error at the current position (the byte about to be read).
  bool fail_here(std::string text);
  bool fail_here(std::string_view text) { return fail_here(std::string(text)); }
  bool fail_here(const char* text) { return fail_here(std::string(text)); }
  // An error at the byte after the current one (the byte just looked at).
  bool fail_peek(std::string_view text);
  // Gives a pending error without a position the current position.
  bool fix(bool ok) {
    if (!ok && !ctx_->err.positioned) position_error(p_);
    return ok;
  }
  bool finish_buffered(bool ok) { return fix(ok); }

  // ---- low level ----
  // Skips whitespace; returns the next byte, or -1 at the end of the input.
  int peek_ws() {
    while (p_ < end_) {
      char c = *p_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++p_;
    }
    return -1;
  }
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  void eat() { ++p_; }
  // At a '[' or '{' not yet read: one more level, or "recursion limit exceeded".
  bool enter() {
    if (--depth_left_ == 0) return fail_peek(errors::kRecursionLimit);
    return true;
  }
  void leave() { ++depth_left_; }
  bool parse_ident(const char* rest);
  // At '-' or a digit.
  bool parse_number(Number& n);
  // After the opening quote. The text is a view into the input, or into a
  // scratch buffer (then `stable` is false) when the string has escapes.
  bool parse_str(std::string_view& s, bool& stable);
  bool parse_str(std::string_view& s) {
    bool stable;
    return parse_str(s, stable);
  }
  bool parse_colon();
  // At a value of the wrong kind: reads it when it is a scalar and fails with
  // "invalid type: <found>, expected <expect>".
  bool peek_invalid_type(std::string_view expect);
  bool end_seq();
  bool end_map();
  // Only whitespace may follow.
  bool end();
  // Parses one value into the tree (appending).
  bool parse_into(Tree& t);
  bool skip();
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // ---- the reader operations (see source.h) ----
  bool number(Number& n, std::string_view expect);
  bool read_bool(bool& out);
  bool read_string(std::string& out);
  bool read_null(bool& was_null);
  bool read_unit(std::string_view expect);
  bool read_any(JsonValue& out);

  template <class OnMap, class OnSeq>
  bool read_struct(const StructNames& names, OnMap&& on_map, OnSeq&& on_seq);
  template <class OnElems>
  bool read_seq(std::string_view expect, OnElems&& on_elems);
  // Reads a whole tagged message: the tag is read and checked where it
  // stands, every other member (or element) is buffered into the tree, which
  // `rest` then reads.
  bool read_tagged_prefix(const TagInfo& info, std::size_t& kind, TreeSource& rest);
  bool buffer(TreeSource& root);
  bool view(std::optional<JsonView>& out);
  template <class OnVariant>
  bool read_enum(const EnumInfo& info, OnVariant&& on_variant);

  // ---- tagged messages and untagged unions straight from the text ----
  // Buffering a tagged message (read_tagged_prefix, buffer) costs a copy of
  // the value and time. Their codecs first try to read the value in place
  // instead ("speculating"): a tagged message finds its tag (find_tag), then
  // its kind reads the members where they stand (TaggedTextRest). Anything
  // that fails on the way makes the outermost speculating codec go back to
  // where it began (rewind) and read through the buffered copy, whose
  // outcome and errors are the reference: what reads in place reads the
  // same way from the copy, which accepts a little more (numbers as tags, {}
  // as a unit, ...) and reports errors where the value ended.
  struct Mark {
    const char* p;
    int depth_left;
  };
  Mark mark() const { return {p_, depth_left_}; }
  // Back to `m`; the failed attempt's error is forgotten.
  void rewind(Mark m) {
    p_ = m.p;
    depth_left_ = m.depth_left;
    ctx_->err = ReadError{};
  }
  bool speculating() const { return speculating_; }
  void set_speculating(bool on) { speculating_ = on; }
  // Off: every tagged message and untagged union is read through the
  // buffered copy (the reference that checks and fuzzing compare with).
  bool in_place() const { return in_place_; }
  void set_in_place(bool on) { in_place_ = on; }
  // At a tagged message (object or array form): the kind its tag names; the
  // reader is left where it stood. False (the error not always set) when the
  // value is no tagged message, or its tag is missing or unknown.
  bool find_tag(const TagInfo& info, std::size_t& kind);
  // At an object: its first key, when it is written without escapes; the
  // reader is left where it stood. A tagged message whose tag comes later
  // guesses its kind from it and reads in one pass (TaggedTextRest's check).
  bool peek_first_key(std::string_view& key) const;
  // Guessing stops for the rest of the text at the first wrong guess, and
  // only the outermost message read on a guess looks again (for the tags),
  // so that a wrong guess costs one more pass however deep messages nest.
  bool guessing() const { return guessing_; }
  void stop_guessing() { guessing_ = false; }
  // Around a read on a guess; begin_guess says whether it is the outermost.
  bool begin_guess() { return guesses_open_++ == 0; }
  void end_guess() { --guesses_open_; }
  // After a tag member's key: the colon and the tag, checked against the kinds.
  bool read_tag_member(const TagInfo& info, std::size_t& kind) { return parse_colon() && read_tag(info, kind); }

 private:
  friend class TaggedTextRest;
  template <class Sink>
  bool walk(Sink& sink);
  // A variant identifier where it stands: a text that is one of `names`.
  bool read_identifier(std::span<const std::string_view> names, std::size_t& index);
  // The tag's text where it stands, checked against the kinds.
  bool read_tag(const TagInfo& info, std::size_t& kind) { return read_identifier(info.tags, kind); }
  void position_error(const char* at);
  bool check_utf8();
  // Whether the rest of the text is short enough for the buffered copy's
  // 32-bit lengths; fails otherwise.
  bool bufferable();
  bool parse_value_into(JsonValue& out);
  bool parse_escape(std::string& scratch);
  bool parse_hex4(unsigned& out);
  // Called after a container's contents were read: closes it like the
  // reader does, also after a failure that has no position yet.
  bool close_after(bool ok, char closer);

  const char* begin_;
  const char* p_;
  const char* end_;
  ReadContext* ctx_;
  int depth_left_ = 128;
  bool speculating_ = false;
  bool in_place_ = true;
  bool guessing_ = true;
  int guesses_open_ = 0;
  std::string scratch_;
};

// The kind of a tagged message read where it stands (see find_tag): a
// reader whose read_struct gives the members, or the elements, without the
// tag. A second tag member fails (the buffered read names the error).
//
// With a guessed kind (`guess`, see peek_first_key) the tag has not been
// looked at yet: the object's tag member must name that kind, and an
// object without one fails; either way `refuted` tells the caller to look
// for the tag instead. (Any other failure is final: looking again at every
// level of nested messages would take time exponential in their depth.)
class TaggedTextRest {
 public:
  struct Guess {
    const TagInfo* info;
    std::size_t kind;
  };
  TaggedTextRest(TextSource& s, std::string_view tag_key, std::optional<Guess> guess = std::nullopt)
      : s_(&s), tag_key_(tag_key), guess_(guess) {}

  bool refuted() const { return refuted_; }

  class Map {
   public:
    Map(TextSource& s, std::string_view tag_key, std::optional<Guess> guess, bool& refuted)
        : s_(&s), inner_(s), tag_key_(tag_key), guess_(guess), refuted_(&refuted) {}
    bool next_key(std::string_view& key, bool& done) {
      for (;;) {
        if (!inner_.next_key(key, done)) return false;
        if (done) {
          if (guess_ && !tag_seen_) *refuted_ = true;
          return !*refuted_;
        }
        if (!same_key(key, tag_key_)) return true;
        if (tag_seen_) return false;
        tag_seen_ = true;
        if (guess_) {
          std::size_t kind = 0;
          if (!s_->read_tag_member(*guess_->info, kind)) return false;
          if (kind != guess_->kind) {
            *refuted_ = true;
            return false;
          }
        } else if (!inner_.skip_value()) {
          return false;
        }
      }
    }
    template <class F>
    bool value(F&& f) {
      return inner_.value(std::forward<F>(f));
    }
    bool skip_value() { return inner_.skip_value(); }

   private:
    TextSource* s_;
    TextMap inner_;
    std::string_view tag_key_;
    std::optional<Guess> guess_;
    bool* refuted_;
    bool tag_seen_ = false;
  };

  bool fail(std::string text) { return s_->fail(std::move(text)); }

  template <class OnMap, class OnSeq>
  bool read_struct(const StructNames&, OnMap&& on_map, OnSeq&& on_seq) {
    TextSource& s = *s_;
    const int c = s.peek_ws();
    if (c != '{' && c != '[') return false;
    if (!s.enter()) return false;
    s.eat();
    bool ok;
    if (c == '{') {
      Map map(s, tag_key_, guess_, refuted_);
      ok = s.close_after(on_map(map), '}');
    } else {
      if (guess_) return false;  // the array form starts with its tag: never guessed
      TextSeq seq(s);
      bool has = false;
      ok = seq.next(has) && has && s.skip();  // the tag, checked by find_tag
      ok = s.close_after(ok && on_seq(seq), ']');
    }
    s.leave();
    return ok;
  }

 private:
  TextSource* s_;
  std::string_view tag_key_;
  std::optional<Guess> guess_;
  bool refuted_ = false;
};

// ---- template parts ----

template <class F>
bool TextMap::value(F&& f) {
  if (!s_->parse_colon()) return false;
  return f(*s_);
}

template <class F>
bool TextSeq::element(F&& f) {
  return f(*s_);
}

template <class OnMap, class OnSeq>
bool TextSource::read_struct(const StructNames& names, OnMap&& on_map, OnSeq&& on_seq) {
  int c = peek_ws();
  if (c < 0) return fail_peek(errors::kEofValue);
  bool ok;
  if (c == '{') {
    if (!enter()) return false;
    eat();
    TextMap map(*this);
    ok = close_after(on_map(map), '}');
    leave();
  } else if (c == '[') {
    if (!enter()) return false;
    eat();
    TextSeq seq(*this);
    ok = close_after(on_seq(seq), ']');
    leave();
  } else {
    return peek_invalid_type(errors::struct_expect(names.enum_name, names.name));
  }
  return fix(ok);
}

template <class OnElems>
bool TextSource::read_seq(std::string_view expect, OnElems&& on_elems) {
  int c = peek_ws();
  if (c < 0) return fail_peek(errors::kEofValue);
  if (c != '[') return peek_invalid_type(expect);
  if (!enter()) return false;
  eat();
  TextSeq seq(*this);
  bool ok = close_after(on_elems(seq), ']');
  leave();
  return fix(ok);
}

template <class OnVariant>
bool TextSource::read_enum(const EnumInfo& info, OnVariant&& on_variant) {
  int c = peek_ws();
  if (c == '"') {
    eat();
    std::string_view s;
    if (!parse_str(s)) return false;
    std::size_t index = find_name(info.names, s);
    if (index == Tree::npos) return fail_here(errors::unknown_variant(s, info.names));
    return fix(on_variant(index, static_cast<TextSource*>(nullptr)));
  }
  if (c == '{') {
    if (!enter()) return false;
    eat();
    // The one member's key names the value.
    std::size_t index = 0;
    if (!read_identifier(info.names, index)) return false;
    if (!parse_colon()) return false;
    bool ok = fix(on_variant(index, this));
    leave();
    if (!ok) return false;
    int e = peek_ws();
    if (e == '}') {
      eat();
      return true;
    }
    if (e < 0) return fail_here(errors::kEofObject);
    return fail_here(errors::kExpectedValue);
  }
  if (c < 0) return fail_peek(errors::kEofValue);
  return fail_peek(errors::kExpectedValue);
}

}  // namespace qs::protocol
