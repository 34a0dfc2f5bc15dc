/*
 * Reads JSON records received from the account service and pins both the values and the exact
 * error texts. A record may arrive as an object with named keys or as an array in field order, and
 * both forms have to give equal results. Unknown keys are skipped, whereas duplicates, missing
 * required fields and wrong types are errors. Pairing is also read through a JsonReader, as a
 * value that may be null.
 */
#include "host/account/service_records.h"

#include <gtest/gtest.h>

#include "tests/support/read_helpers.h"

namespace qs::host::account {
namespace {

using testing_records::error_of;

// The last two fields, realtime and account email, may be absent, null or cut off the end of the
// array. All three spellings give the same record, which is why the results are compared with each
// other.
TEST(PairResponse, Readings) {
  auto only_required = parse_pair_response(R"({"deviceId":"d","deviceName":"n","agentToken":"t","signalingChannel":"c"})");
  ASSERT_TRUE(only_required) << only_required.error().to_string();
  EXPECT_FALSE(only_required->realtime);
  EXPECT_FALSE(only_required->account_email);

  auto nulls = parse_pair_response(
      R"({"realtime":null,"accountEmail":null,"deviceId":"d","deviceName":"n","agentToken":"t","signalingChannel":"c"})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, *only_required);

  auto array = parse_pair_response(R"(["d","n","t","c"])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(*array, *only_required);

  auto full = parse_pair_response(
      R"(["d","n","t","c",{"url":"wss://x","anonKey":"k"},"e@x"] )");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->realtime, (local::RealtimeConfig{"wss://x", "k"}));
  EXPECT_EQ(full->account_email, "e@x");
  EXPECT_EQ(full->pairing(), (local::Pairing{"d", "n", "t", "c", local::RealtimeConfig{"wss://x", "k"}}));

  struct Case {
    const char* json;
    const char* error;
  };
  // The array of three shows the lower limit: four elements are enough, because the two behind
  // them are optional, yet the message speaks of all 6. An empty body and an HTML page fail with
  // different texts.
  const Case failures[] = {
      {R"({"deviceId":"d","deviceName":"n","signalingChannel":"c"})", "missing field `agentToken`"},
      {R"({"deviceId":"d","deviceId":"d","deviceName":"n","agentToken":"t","signalingChannel":"c"})",
       "duplicate field `deviceId`"},
      {R"({"deviceId":1,"deviceName":"n","agentToken":"t","signalingChannel":"c"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"deviceId":"d","deviceName":"n","agentToken":"t","signalingChannel":"c","realtime":{"url":"u"}})",
       "missing field `anonKey`"},
      {R"({"deviceId":"d","deviceName":"n","agentToken":"t","signalingChannel":"c"} x)", "trailing characters"},
      {R"(["d","n","t"])", "invalid length 3, expected struct PairResponse with 6 elements"},
      {"", "EOF while parsing a value"},
      {"<html></html>", "expected value"},
  };
  for (const auto& c : failures) EXPECT_EQ(error_of(parse_pair_response(c.json)), c.error) << c.json;
}

// Unlike PairResponse, this array has to spell out the realtime element, if only as null.
TEST(Pairing, ArrayFormNeedsAllFive) {
  EXPECT_EQ(error_of(parse_pairing(R"(["d","n","t","c"])")),
            "invalid length 4, expected struct Pairing with 5 elements");
  auto five = parse_pairing(R"(["d","n","t","c",null])");
  ASSERT_TRUE(five) << five.error().to_string();
  EXPECT_FALSE(five->realtime);
}

TEST(Pairing, ReadWhereTheReaderStands) {
  protocol::JsonReader none("null");
  auto r = none.read<std::optional<local::Pairing>>();
  // There are two levels here: the outer result says that reading worked, the inner optional that
  // the value was null.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  protocol::JsonReader one(R"({"deviceId":"d","deviceName":"n","agentToken":"t","signalingChannel":"c",)"
                           R"("realtime":{"anonKey":"k","url":"u","x":[]}})");
  auto p = one.read<std::optional<local::Pairing>>();
  ASSERT_TRUE(p) << p.error().to_string();
  ASSERT_TRUE(*p);
  // The keys come in the opposite order and an unknown one holds an array, which has to be skipped
  // whole for the reader to reach the end.
  EXPECT_EQ((*p)->realtime, (local::RealtimeConfig{"u", "k"}));

  protocol::JsonReader rt("null");
  auto none_rt = rt.read<std::optional<local::RealtimeConfig>>();
  ASSERT_TRUE(none_rt);
  EXPECT_FALSE(*none_rt);
}

// Both fields are optional, so an empty object and an empty array give an empty body and not an
// error. A field that is present still has to be a string and may occur once.
TEST(ErrorBody, Readings) {
  EXPECT_EQ(*parse_error_body("{}"), ErrorBody{});
  EXPECT_EQ(*parse_error_body("[]"), ErrorBody{});
  EXPECT_EQ(*parse_error_body(R"({"reason":"r","error":"e","status":404})"), (ErrorBody{"r", "e"}));
  EXPECT_EQ(*parse_error_body(R"(["r"])"), (ErrorBody{"r", std::nullopt}));
  EXPECT_EQ(error_of(parse_error_body(R"({"reason":7})")), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(error_of(parse_error_body(R"({"error":"a","error":"b"})")), "duplicate field `error`");
}

// A missing nextInSeconds means 20, but null is an error, so the default applies to absence alone.
// The values 2 and 3600 come back as sent.
TEST(HeartbeatResponse, Readings) {
  struct Case {
    const char* json;
    const char* error;  // "" when it reads
    std::uint64_t next;
  };
  const Case cases[] = {
      {R"({"ok":true})", "", 20},
      {R"({"ok":false,"nextInSeconds":2})", "", 2},
      {R"({"nextInSeconds":3600,"ok":true,"accountEmail":null,"other":{}})", "", 3600},
      {R"({"ok":true,"nextInSeconds":1.5})", "invalid type: floating point `1.5`, expected u64", 0},
      {R"({"ok":true,"nextInSeconds":-1})", "invalid value: integer `-1`, expected u64", 0},
      {R"({"ok":true,"nextInSeconds":null})", "invalid type: null, expected u64", 0},
      {R"({"nextInSeconds":20})", "missing field `ok`", 0},
      {R"({"ok":"true"})", "invalid type: string \"true\", expected a boolean", 0},
      {R"({"ok":true,"ok":true})", "duplicate field `ok`", 0},
  };
  for (const auto& c : cases) {
    auto r = parse_heartbeat_response(c.json);
    EXPECT_EQ(error_of(r), c.error) << c.json;
    // The next value is compared on success only; the 0 in the failing rows is a filler.
    if (r) {
      EXPECT_EQ(r->next_in_seconds, c.next) << c.json;
    }
  }
  EXPECT_EQ(parse_heartbeat_response(R"({"ok":true,"accountEmail":"a@b"})")->account_email, "a@b");
}

}  // namespace
}  // namespace qs::host::account
