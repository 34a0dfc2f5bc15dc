/*
 * Checks how read_attempt turns a JSON text into a variant holding Waiting or Failed, with no tag
 * in the text to say which. Objects are matched by their keys and arrays by their elements. A
 * value that fits neither shape gives one shared error, while malformed text keeps its own syntax
 * message.
 */
#include "host/local/link_attempt.h"

#include <gtest/gtest.h>

#include "tests/support/read_helpers.h"

namespace qs::host::local {
namespace {

using testing_records::error_of;

TEST(Attempt, WaitingFirstThenFailed) {
  auto w = read_attempt(R"({"state":"s","verifier":"v","url":"u","startedAtMs":1760860800000})");
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_EQ(std::get<Waiting>(*w), (Waiting{"s", "v", "u", 1760860800000}));

  // This text satisfies both shapes, so the order of trying decides: Waiting wins and the failure
  // keys are passed over.
  auto both = read_attempt(
      R"({"state":"s","verifier":"v","url":"u","startedAtMs":1,"failedAtMs":2,"reason":"r","error":"e"})");
  ASSERT_TRUE(both);
  EXPECT_TRUE(std::holds_alternative<Waiting>(*both));

  auto f = read_attempt(R"({"failedAtMs":2,"reason":"r","error":"e","extra":true})");
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<Failed>(*f), (Failed{2, "r", "e"}));

  EXPECT_EQ(std::get<Waiting>(*read_attempt(R"(["s","v","u",1])")), (Waiting{"s", "v", "u", 1}));
  EXPECT_EQ(std::get<Failed>(*read_attempt(R"([1,"r","e"])")), (Failed{1, "r", "e"}));
}

TEST(Attempt, Refusals) {
  // The shared message hides the cause: a missing startedAtMs, a repeated state and a negative
  // failedAtMs all read the same.
  const char* untagged = "data did not match any variant of untagged enum Attempt";
  for (const char* json : {R"({"state":"s","verifier":"v","url":"u"})", "{}",
                           R"({"state":"s","state":"s","verifier":"v","url":"u","startedAtMs":1})",
                           R"({"failedAtMs":-1,"reason":"r","error":"e"})", "[]", "7", "null"})
    EXPECT_EQ(error_of(read_attempt(json)), untagged) << json;
  EXPECT_EQ(error_of(read_attempt(R"({"state":)")), "EOF while parsing a value");
  EXPECT_EQ(error_of(read_attempt(R"({"failedAtMs":2,"reason":"r","error":"e"} x)")), "trailing characters");
}

// Keys match by exact case, so "StartedAtMs" is skipped, and "state" means nothing to Failed.
TEST(Attempt, FieldsByKey) {
  EXPECT_EQ(Waiting::deserialize_field("state"), Waiting::Field::State);
  EXPECT_EQ(Waiting::deserialize_field("verifier"), Waiting::Field::Verifier);
  EXPECT_EQ(Waiting::deserialize_field("url"), Waiting::Field::Url);
  EXPECT_EQ(Waiting::deserialize_field("startedAtMs"), Waiting::Field::StartedAtMs);
  EXPECT_EQ(Waiting::deserialize_field("StartedAtMs"), Waiting::Field::Skip);
  EXPECT_EQ(Failed::deserialize_field("failedAtMs"), Failed::Field::FailedAtMs);
  EXPECT_EQ(Failed::deserialize_field("reason"), Failed::Field::Reason);
  EXPECT_EQ(Failed::deserialize_field("error"), Failed::Field::Error);
  EXPECT_EQ(Failed::deserialize_field("state"), Failed::Field::Skip);
}

}  // namespace
}  // namespace qs::host::local
