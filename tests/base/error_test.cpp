/*
 * Tests the error chain and the result type that carries it. Adding context to an error makes a
 * new outer error with the old ones as its causes, and small helper functions show how QS_TRY
 * hands a failure up through results of different value types. The rest covers the monadic
 * operations and a result with its own error type.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/result.h"

namespace qs {
namespace {

TEST(Error, ChainJoinsWithColons) {
  Error inner("connection refused");
  Error mid = inner.context("cannot reach the account service");
  Error outer = mid.context("heartbeat failed");
  EXPECT_EQ(outer.text(), "heartbeat failed");
  // Two causes for a chain of three: the outermost text is kept apart, in text().
  ASSERT_EQ(outer.causes().size(), 2u);
  EXPECT_EQ(outer.to_string(),
            "heartbeat failed: cannot reach the account service: connection refused");
  // Adding context left the original error as it was.
  EXPECT_EQ(inner.to_string(), "connection refused");
}

TEST(Error, ErrnoText) {
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(errno_text(EISDIR), "Is a directory");
  EXPECT_EQ(errno_text(-5), "Unknown error -5");
}

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> sum_two(char a, char b) {
  // QS_TRY gives the value or returns the error from this function, so when both characters are
  // bad only the first is reported.
  int x = QS_TRY(parse_digit(a));
  int y = QS_TRY(parse_digit(b));
  return x + y;
}

Result<void> check_even(int v) {
  if (v % 2) return fail("odd");
  return {};
}

Result<int> half_if_even(int v) {
  // There is no value to take here; the line serves only to leave early, and the error of a
  // Result<void> passes into a Result<int>.
  QS_TRY(check_even(v));
  return v / 2;
}

TEST(Result, ValueAndErrorPaths) {
  EXPECT_EQ(*sum_two('2', '3'), 5);
  auto r = sum_two('2', 'x');
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not a digit: x");
  EXPECT_EQ(r.value_or(-1), -1);
  EXPECT_EQ(*half_if_even(8), 4);
  EXPECT_EQ(half_if_even(3).error().text(), "odd");
}

TEST(Result, MonadicOperations) {
  auto doubled = parse_digit('4').transform([](int v) { return v * 2; });
  EXPECT_EQ(*doubled, 8);
  auto chained = parse_digit('4').and_then([](int v) -> Result<std::string> {
    return std::to_string(v);
  });
  EXPECT_EQ(*chained, "4");
  // Runs only on a failure, as does or_else below, which can turn the failure back into a value.
  auto mapped = parse_digit('q').transform_error([](Error e) { return e.context("reading"); });
  EXPECT_EQ(mapped.error().to_string(), "reading: not a digit: q");
  auto recovered = parse_digit('q').or_else([](Error) -> Result<int> { return 0; });
  EXPECT_EQ(*recovered, 0);
}

TEST(Result, CustomErrorType) {
  enum class Why { kFull, kClosed };
  Result<int, Why> r = unexpected(Why::kClosed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Why::kClosed);
  // A default Result<void> is a success.
  Result<void, Why> ok;
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace qs
