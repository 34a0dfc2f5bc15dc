// The declaration framework on the protocol's shapes: records, tagged
// messages, untagged unions, enumerations, both written forms.
#include <gtest/gtest.h>

#include "tests/protocol/json/sample_types.h"

namespace wiretest {
namespace {

namespace p = qs::protocol;

template <class T>
std::string read_error(std::string_view text) {
  auto r = p::read_text<T>(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().text();
}

template <class T>
std::string round_trip(std::string_view text) {
  auto r = p::read_text<T>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text());
  return r ? p::to_compact(*r) : std::string();
}

TEST(Framework, TaggedMessageWritesTagFirstAndFieldsInOrder) {
  EXPECT_EQ(round_trip<SignalMessage>(R"({"sessionId":"s","from":"viewer","type":"bye"})"),
            R"({"type":"bye","from":"viewer","sessionId":"s"})");
  EXPECT_EQ(read_error<SignalMessage>(R"({"type":"offer","from":"v"})"),
            "missing field `sessionId` at line 1 column 27");
}

TEST(Framework, UntaggedUnionTriesAlternativesInOrder) {
  EXPECT_EQ(round_trip<Incoming>(R"({"t":1,"x":0.5,"y":0.5})"), R"({"t":"mm","x":0.5,"y":0.5})");
  EXPECT_EQ(round_trip<Incoming>(R"({"t":0,"epoch":3})"), R"({"t":"input-edge","epoch":3})");
}

}  // namespace
}  // namespace wiretest
