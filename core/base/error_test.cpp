#include "base/error.h"

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "tests/support/run_task.h"

namespace zembrit {
namespace {

// A source of results that counts how often it is asked.
struct Source {
  int calls = 0;
  Result<int> number(bool ok) {
    ++calls;
    if (ok) return 41;
    return std::unexpected(Error("no number", 7));
  }
  Result<> check(bool ok) {
    ++calls;
    if (ok) return {};
    return fail("check failed", 3);
  }
  Result<std::unique_ptr<std::string>> owned(bool ok) {
    ++calls;
    if (ok) return std::make_unique<std::string>("owned");
    return fail("nothing owned");
  }
};

struct Case {
  bool number_ok, check_ok, owned_ok;
  const char* expected;  // the value text, or the error message
  long code;
  int calls;             // how many sources were asked before the outcome
};

// The steps run in order; the first failure ends the function with that error, untouched.
Result<std::string> combine(Source& s, const Case& c, int& reached_end) {
  const int n = ZEMBRIT_TRY(s.number(c.number_ok)) + 1;
  ZEMBRIT_TRY(s.check(c.check_ok));
  std::unique_ptr<std::string> text = ZEMBRIT_TRY(s.owned(c.owned_ok));
  ++reached_end;
  return *text + " " + std::to_string(n);
}

boost::asio::awaitable<Result<int>> later_number(Source& s, bool ok) { co_return s.number(ok); }
boost::asio::awaitable<Result<>> later_check(Source& s, bool ok) { co_return s.check(ok); }
boost::asio::awaitable<Result<std::unique_ptr<std::string>>> later_owned(Source& s, bool ok) {
  co_return s.owned(ok);
}

boost::asio::awaitable<Result<std::string>> combine_later(Source& s, Case c, int& reached_end) {
  ZEMBRIT_CO_TRY_ASSIGN(const int n, co_await later_number(s, c.number_ok));
  ZEMBRIT_CO_TRY(co_await later_check(s, c.check_ok));
  std::unique_ptr<std::string> text;
  ZEMBRIT_CO_TRY_ASSIGN(text, co_await later_owned(s, c.owned_ok));
  ++reached_end;
  co_return *text + " " + std::to_string(n + 1);
}

const Case kCases[] = {
    {true, true, true, "owned 42", 0, 3},
    {false, true, true, "no number", 7, 1},
    {true, false, true, "check failed", 3, 2},
    {true, true, false, "nothing owned", 0, 3},
};

class TryTest : public ::testing::TestWithParam<Case> {};

void expect_outcome(const Case& c, const Source& s, int reached_end, const Result<std::string>& r) {
  EXPECT_EQ(s.calls, c.calls);
  EXPECT_EQ(reached_end, r.has_value() ? 1 : 0);
  if (r) {
    EXPECT_EQ(*r, c.expected);
  } else {
    EXPECT_EQ(r.error(), Error(c.expected, c.code));
  }
}

TEST_P(TryTest, PlainFunctionReturnsTheFirstErrorOrGoesOn) {
  Source s;
  int reached_end = 0;
  Result<std::string> r = combine(s, GetParam(), reached_end);
  expect_outcome(GetParam(), s, reached_end, r);
}

TEST_P(TryTest, CoroutineReturnsTheFirstErrorOrGoesOn) {
  Source s;
  int reached_end = 0;
  Result<std::string> r = testing::run_task(combine_later(s, GetParam(), reached_end));
  expect_outcome(GetParam(), s, reached_end, r);
}

INSTANTIATE_TEST_SUITE_P(Steps, TryTest, ::testing::ValuesIn(kCases));

// The operand is an expression like any other: side effects happen once, nesting works, and a
// Result kept in a variable is copied, not emptied.
TEST(TryOperand, IsEvaluatedOnceAndMayNest) {
  Source s;
  auto twice = [&](Source& src) -> Result<int> {
    auto inner = [&]() -> Result<bool> { return ZEMBRIT_TRY(src.number(true)) == 41; };
    return ZEMBRIT_TRY(src.number(ZEMBRIT_TRY(inner()))) * 2;
  };
  EXPECT_EQ(twice(s), 82);
  EXPECT_EQ(s.calls, 2);

  Result<std::string> kept = std::string("kept");
  auto copy = [&]() -> Result<std::string> { return ZEMBRIT_TRY(kept) + "!"; };
  EXPECT_EQ(copy(), "kept!");
  EXPECT_EQ(kept, "kept");
}

}  // namespace
}  // namespace zembrit
