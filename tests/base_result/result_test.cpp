/*
 * Exercises the result type that holds either a value or an error, in its value, move-only and
 * void forms. Compile-time checks fix what error() returns, and the tests then build results
 * through small helper functions or directly and look at both outcomes. ok() is asserted before
 * the value or the error is read.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "base/http/result.h"

namespace {

// What callers rely on: base::Result hands out the error text, a result over a richer error
// type hands out the error itself.
static_assert(
    std::is_same_v<decltype(std::declval<base::Result<int>&>().error()), const std::string&>);
static_assert(
    std::is_same_v<decltype(std::declval<base::Result<void>&>().error()), const std::string&>);
static_assert(std::is_same_v<decltype(std::declval<base::http::Result<int>&>().error()),
                             const base::http::Error&>);
// The HTTP alias must be the shared template with another error type, not a separate class.
static_assert(std::is_same_v<base::http::Result<int>, base::BasicResult<int, base::http::Error>>);

// Shows both implicit conversions: an error from err() and a plain int each become a Result.
// half(8) holds 4, half(3) holds "odd: 3".
base::Result<int> half(int n) {
  if (n % 2 != 0) return base::err("odd: " + std::to_string(n));
  return n / 2;
}

// Success has no value to carry, so an empty initializer stands for it.
base::Result<void> check(bool good) {
  if (!good) return base::err("not good");
  return {};
}

TEST(Result, ValueOrErrorText) {
  auto r = half(8);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(static_cast<bool>(r));
  EXPECT_EQ(*r, 4);
  EXPECT_EQ(r.value(), 4);

  auto bad = half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(static_cast<bool>(bad));
  EXPECT_EQ(bad.error(), "odd: 3");
  // take_error() is called on an rvalue and yields the error object, whose message is the text
  // that error() showed.
  EXPECT_EQ(std::move(bad).take_error().message, "odd: 3");
}

TEST(Result, MoveOnlyValueAndArrow) {
  base::Result<std::unique_ptr<std::string>> r(std::make_unique<std::string>("kept"));
  ASSERT_TRUE(r.ok());
  // The arrow reaches the unique_ptr, not the string, so get() is needed for one more step.
  EXPECT_EQ(r->get()->size(), 4u);
  // The pointer can't be copied, so value() on an rvalue has to hand over ownership.
  std::unique_ptr<std::string> taken = std::move(r).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, "kept");
}

TEST(Result, VoidForm) {
  auto good = check(true);
  EXPECT_TRUE(good.ok());
  EXPECT_TRUE(static_cast<bool>(good));

  auto bad = check(false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not good");
  // A copy carries its own error, and the original is still usable for take_error() below.
  auto copy = bad;
  EXPECT_EQ(copy.error(), "not good");
  EXPECT_EQ(std::move(bad).take_error().message, "not good");
}

TEST(Result, OverAnotherErrorType) {
  using base::http::Error;
  using base::http::ErrorKind;
  base::http::Result<int> r(
      Error(ErrorKind::Body, "http://127.0.0.1/x", base::http::Cause::TooLarge));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Body);
  EXPECT_EQ(r.error().url(), "http://127.0.0.1/x");
  Error e = std::move(r).take_error();
  EXPECT_EQ(e.cause(), base::http::Cause::TooLarge);

  using VoidResult = base::BasicResult<void, Error>;
  // With a void value, constructing from an Error means failure and default construction means
  // success.
  VoidResult v(Error(ErrorKind::Request, ""));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind(), ErrorKind::Request);
  EXPECT_TRUE(VoidResult().ok());
}

}  // namespace
