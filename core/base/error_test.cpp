/*
 * Checks that errors keep their text, identity and payload as they are wrapped, joined and passed
 * up through TRY. Half and Quarter are small fallible functions that give TRY something to
 * propagate, and the last test covers errors made from errno values.
 */
#include "core/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace strovia::base {
namespace {

const Error kSentinel = NewSentinel("not found");

struct ClientErrorPayload {
  int code;
  bool retryable;
};

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Errorf("odd value {}", v));
  return v / 2;
}

// Uses TRY both as an initialiser and inside a return. 8 gives 4 and then 2; 6 gives 3, and the
// second Half fails with "odd value 3".
Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  return TRY(Half(h));
}

TEST(ErrorTest, WrapKeepsIdentityAndText) {
  Error w = Wrapf(Wrap(kSentinel, "get session"), "load {}", 7);
  EXPECT_EQ(w.message(), "load 7: get session: not found");
  EXPECT_TRUE(Is(w, kSentinel));
  // The new sentinel has the same text but its own node, so it must not match.
  EXPECT_FALSE(Is(w, NewSentinel("not found"))) << "identity, not text";
}

TEST(ErrorTest, JoinUnwrapsToBothCauses) {
  Error cause = Errorf("bad line");
  Error other = NewSentinel("malformed");
  // JoinMessage takes the text as given and adds nothing from the causes.
  Error j = JoinMessage("parse: bad line", cause, other);
  EXPECT_TRUE(Is(j, cause));
  EXPECT_TRUE(Is(j, other));
  EXPECT_EQ(j.causes().size(), 2u);
}

TEST(ErrorTest, PayloadFoundThroughWrapping) {
  Error e = Wrap(WithPayload("upload failed", ClientErrorPayload{503, true}), "sync");
  const auto* p = As<ClientErrorPayload>(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, 503);
  // Asking for a type that no node carries gives null, even though another payload is present.
  EXPECT_EQ(As<PathError>(e), nullptr);
}

TEST(ErrorTest, TryPropagates) {
  EXPECT_EQ(Quarter(8).value(), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "odd value 3");
}

TEST(ErrorTest, ErrnoErrorsNameThePathAndUnwrap) {
  Error e = ErrnoError("open", "/x/y", ENOENT);
  EXPECT_EQ(e.message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  ASSERT_NE(As<PathError>(e), nullptr);
  EXPECT_EQ(As<PathError>(e)->path, "/x/y");
  // EIO has no sentinel, so this error wraps nothing.
  EXPECT_FALSE(Is(ErrnoError("read", "/z", EIO), ErrNotExist));
}

}  // namespace
}  // namespace strovia::base
