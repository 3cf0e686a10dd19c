/*
 * Checks Error. Wrapping through errorf joins messages and keeps inner errors reachable by
 * identity and by attached kind, while errorf with no Error argument has no cause. FromErrno keeps
 * the errno and marks ENOENT as ErrNotExist, and Result carries either a value or an Error.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace crv {
namespace {

struct ApiKind {
  int status;
};

// is() compares identity, so a fresh Error with the same text does not match. as<ApiKind> finds
// the kind two layers down and is null where none was attached.
TEST(Error, WrapKeepsIdentityAndKindThroughEveryLayer) {
  const Error sentinel = Error::New("insecure path");
  Error kinded = Error::WithKind(ApiKind{401}, "api: 401", sentinel);
  Error outer = errorf("load {}: {}", "/x/agent.json", kinded);
  Error outermost = errorf("claim: {}", outer);

  EXPECT_EQ(outermost.message(), "claim: load /x/agent.json: api: 401");
  EXPECT_TRUE(is(outermost, sentinel));
  EXPECT_TRUE(is(outermost, kinded));
  EXPECT_FALSE(is(outermost, Error::New("insecure path"))) << "identity, not text";
  ASSERT_NE(outermost.as<ApiKind>(), nullptr);
  EXPECT_EQ(outermost.as<ApiKind>()->status, 401);
  EXPECT_EQ(sentinel.as<ApiKind>(), nullptr);
}

TEST(Error, ErrorfWithoutErrorArgumentWrapsNothing) {
  Error e = errorf("unknown command {}", "\"x\"");
  EXPECT_EQ(e.message(), "unknown command \"x\"");
  EXPECT_EQ(e.cause(), nullptr);
}

TEST(Error, FromErrnoUsesGoWordingAndMarksNotExist) {
  Error missing = Error::FromErrno("open", "/nope", ENOENT);
  EXPECT_EQ(missing.message(), "open /nope: no such file or directory");
  EXPECT_TRUE(is(missing, ErrNotExist));
  Error denied = Error::FromErrno("open", "/x", EACCES);
  EXPECT_EQ(denied.message(), "open /x: permission denied");
  ASSERT_NE(denied.as<Errno>(), nullptr);
  EXPECT_EQ(denied.as<Errno>()->code, EACCES);
  EXPECT_FALSE(is(denied, ErrNotExist));
}

// fail() turns an Error into a failed Result. 3 is odd, so half(3) fails with the formatted
// message.
TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return fail(errorf("odd value {}", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "odd value 3");
}

}  // namespace
}  // namespace crv
