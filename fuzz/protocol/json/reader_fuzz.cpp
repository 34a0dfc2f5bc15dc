// Fuzzes the wire JSON reader: the strict parser and the typed readers in
// all three ways of reading. What reads must write and read back to the same
// text in both written forms; every error of a text reader names its position.
// The input bytes, written as one string, come out as the JSON-value form
// prints them (ill-formed UTF-8 replaced) and read back. Reading tagged
// messages and untagged unions in place agrees with reading them buffered.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "protocol/json/wire.h"
#include "tests/protocol/json/sample_types.h"

namespace {

namespace p = qs::protocol;
using namespace wiretest;

void check(bool ok, const char* what, std::string_view detail) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_positioned(const qs::Error& e) {
  check(e.text().find(" at line ") != std::string::npos, "text error without a position", e.text());
}

// read_text with every tagged message and untagged union read through the
// buffered copy: what reading in place must agree with.
template <class T>
qs::Result<T> read_text_buffering(std::string_view text) {
  p::ReadContext ctx;
  p::TextSource s(text, ctx);
  s.set_in_place(false);
  T out{};
  if (!(s.fix(p::Codec<T>::read(s, out)) && s.end())) return qs::fail(std::move(ctx.err.text));
  return out;
}

template <class T>
void typed(std::string_view text, const qs::Result<p::JsonValue>& value) {
  auto r = p::read_text<T>(text);
  auto reference = read_text_buffering<T>(text);
  check(r.has_value() == reference.has_value(), "reading in place succeeds where buffering does not, or fails",
        text);
  if (r) {
    check(p::to_compact(*r) == p::to_compact(*reference), "reading in place reads something else", text);
  } else {
    check(r.error().text() == reference.error().text(), "reading in place fails otherwise", r.error().text());
  }
  if (r) {
    std::string c1 = p::to_compact(*r);
    auto again = p::read_text<T>(c1);
    check(again.has_value(), "compact form does not read back", c1);
    check(p::to_compact(*again) == c1, "compact form reads back different", c1);
    auto from_value = p::read_value<T>(p::to_value(*r));
    check(from_value.has_value(), "JSON-value form does not read back", c1);
    check(p::to_compact(*from_value) == c1, "JSON-value form reads back different", c1);
    auto printed = p::read_text<T>(p::print_value(p::to_value(*r)));
    check(printed.has_value() && p::to_compact(*printed) == c1, "printed value form differs", c1);
  } else {
    check_positioned(r.error());
  }
  auto b = p::read_buffered<T>(text);
  if (!b) check_positioned(b.error());
  if (value) {
    auto v = p::read_value<T>(*value);
    if (v) (void)p::to_compact(*v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = p::parse_value(text);
  if (value) {
    std::string compact;
    p::write_value(compact, *value);
    auto again = p::parse_value(compact);
    check(again.has_value() && *again == *value, "a parsed value does not write and read back", compact);
    auto printed = p::parse_value(p::print_value(*value));
    check(printed.has_value() && *printed == *value, "a printed value does not read back", compact);
  } else {
    check_positioned(value.error());
  }
  std::string as_string;
  p::write_string(as_string, text);
  check(as_string == p::print_value(p::JsonValue(std::string(text))), "the two written forms of a string differ",
        as_string);
  auto string_back = p::read_text<std::string>(as_string);
  check(string_back.has_value() && *string_back == qs::utf8_lossy(text), "a written string does not read back",
        as_string);
  typed<SignalMessage>(text, value);
  typed<ControlMessage>(text, value);
  typed<InputMessage>(text, value);
  typed<Incoming>(text, value);
  typed<Motion>(text, value);
  typed<Monitors>(text, value);
  typed<Pairing>(text, value);
  typed<PreviousState>(text, value);
  typed<EncoderPreference>(text, value);
  typed<Attempt>(text, value);
  typed<std::vector<Limit>>(text, value);
  typed<Request>(text, value);
  return 0;
}
