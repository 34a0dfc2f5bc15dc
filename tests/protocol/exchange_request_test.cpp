/*
 * Checks how JSON text is turned into a typed exchange request, and which error text comes back
 * when it can't be. Each case goes through a helper that parses the text to a value and then reads
 * the request from it, so failures of both stages arrive in one Result. The first test compares
 * decoded alternatives; the second compares complete error messages, so rewording one or adding an
 * operation to the listed names breaks it.
 */
#include "protocol/exchange_request.h"

#include <gtest/gtest.h>

#include "tests/support/read_helpers.h"

namespace qs::exchange {
namespace {

using testing_records::error_of;

// A parse failure returns early with the parser's error, so read_request only runs on a parsed
// value.
Result<Request> request(std::string_view json) {
  auto value = protocol::parse_value(json);
  if (!value) return fail(value.error());
  return read_request(*value);
}

TEST(ExchangeRequest, Readings) {
  EXPECT_EQ(std::get<ClipboardWrite>(*request(R"({"op":"clipboard-write","text":"hi"})")), (ClipboardWrite{"hi", false}));
  // The op key comes last here, so the reader can't depend on meeting it before the fields.
  EXPECT_EQ(std::get<ClipboardWrite>(*request(R"({"paste":true,"text":"hi","op":"clipboard-write"})")),
            (ClipboardWrite{"hi", true}));
  EXPECT_EQ(std::get<ClipboardImageEnd>(*request(R"({"op":"clipboard-image-end","sha256":"ab","size":3})")),
            (ClipboardImageEnd{"ab", false}));
  EXPECT_TRUE(std::holds_alternative<Cancel>(*request(R"({"op":"cancel","id":7})")));
  // Unknown keys, nested values included, are skipped rather than refused.
  EXPECT_TRUE(std::holds_alternative<ClipboardRead>(*request(R"({"op":"clipboard-read","x":{"y":[1]}})")));
  // In array form the operation name comes first and its fields follow by position; an optional
  // one at the end may be left out, as paste is below.
  EXPECT_EQ(std::get<FileEnd>(*request(R"(["file-end","ab"])")), (FileEnd{"ab"}));
  EXPECT_EQ(std::get<ClipboardWrite>(*request(R"(["clipboard-write","hi"])")), (ClipboardWrite{"hi", false}));
  EXPECT_EQ(std::get<FileStart>(*request(R"({"op":"file-start","name":"notes","size":10})")),
            (FileStart{"notes", 10}));
  // This offset is 2^64 - 1, the largest 64-bit value; going through a double would round it to
  // 2^64.
  EXPECT_EQ(std::get<FileChunk>(*request(R"({"op":"file-chunk","offset":18446744073709551615,"data":"AA"})")),
            (FileChunk{18446744073709551615u, "AA"}));
  EXPECT_EQ(std::get<ClipboardImageChunk>(*request(R"({"op":"clipboard-image-chunk","offset":0,"data":""})")),
            (ClipboardImageChunk{0, ""}));
  EXPECT_EQ(std::get<ClipboardImageStart>(*request(R"({"op":"clipboard-image-start","size":5})")).size, 5u);
  EXPECT_EQ(std::get<ClipboardImageRead>(*request(R"({"op":"clipboard-image-read","offset":5})")).offset, 5u);
  for (const char* op : {"copy-selection", "clipboard-content", "clipboard-image-release"})
    EXPECT_TRUE(request(std::string(R"({"op":")") + op + "\"}")) << op;
}

TEST(ExchangeRequest, Refusals) {
  struct Case {
    const char* json;
    const char* error;
  };
  // A negative integer has the right type but a bad value, while 1.0 is refused by type although
  // it is whole. Operation names are case-sensitive.
  const Case cases[] = {
      {R"({"op":"clipboard-write"})", "missing field `text`"},
      {R"({"op":"file-start","size":10})", "missing field `name`"},
      {R"({"op":"file-start","name":"notes"})", "missing field `size`"},
      {R"({"op":"file-chunk","offset":-1,"data":"AA"})", "invalid value: integer `-1`, expected u64"},
      {R"({"op":"file-chunk","offset":1.0,"data":"AA"})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"op":"clipboard-image-read","offset":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"op":"clipboard-image-start","size":-2})", "invalid value: integer `-2`, expected usize"},
      {R"({"op":"clipboard-write","text":null})", "invalid type: null, expected a string"},
      {R"({"op":"clipboard-write","text":"x","paste":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"Cancel"})",
       "unknown variant `Cancel`, expected one of `clipboard-read`, `clipboard-write`, `copy-selection`, "
       "`clipboard-image-start`, `clipboard-image-chunk`, `clipboard-image-end`, `clipboard-content`, "
       "`clipboard-image-read`, `clipboard-image-release`, `file-start`, `file-chunk`, `file-end`, `cancel`"},
      {R"({"op":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"text":"x"})", "missing field `op`"},
      {"null", "invalid type: null, expected internally tagged enum Request"},
      {"\"cancel\"", "invalid type: string \"cancel\", expected internally tagged enum Request"},
      {"3", "invalid type: integer `3`, expected internally tagged enum Request"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(request(c.json)), c.error) << c.json;
}

}  // namespace
}  // namespace qs::exchange
