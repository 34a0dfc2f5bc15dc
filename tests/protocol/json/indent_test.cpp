// The layout for people to read: nesting, empty containers, and strings whose
// text holds the characters the layout reacts to.
#include <gtest/gtest.h>

#include <string>

#include "protocol/json/wire.h"

namespace {

namespace p = qs::protocol;

TEST(IndentText, NestedObjectsAndArrays) {
  EXPECT_EQ(p::indent_text(R"({"a":1,"b":{"c":[true,null],"d":{}},"e":[]})"),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": {\n"
            "    \"c\": [\n"
            "      true,\n"
            "      null\n"
            "    ],\n"
            "    \"d\": {}\n"
            "  },\n"
            "  \"e\": []\n"
            "}");
}

TEST(IndentText, StringsAreCopiedUnchanged) {
  EXPECT_EQ(p::indent_text(R"({"k,:{":"v\"[,]:}\\"})"), "{\n  \"k,:{\": \"v\\\"[,]:}\\\\\"\n}");
  EXPECT_EQ(p::indent_text(R"("x")"), "\"x\"");
  EXPECT_EQ(p::indent_text("{}"), "{}");
}

TEST(IndentText, OfARecordsCompactForm) {
  const p::JsonValue v = p::JsonValue{{"n", 2}, {"s", "t"}};
  EXPECT_EQ(p::indent_text(p::to_compact(v)), "{\n  \"n\": 2,\n  \"s\": \"t\"\n}");
}

}  // namespace
