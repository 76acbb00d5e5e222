#include "cli/internal/clibase/upload_consent.h"

#include <gtest/gtest.h>

#include "cli/internal/clibase/cli_testing.h"
#include "core/base/files.h"
#include "core/consent/record.h"

namespace strovia::clibase {
namespace {

using testing::TempDir;

TEST(RequireUploadConsentTest, MissingDamagedAndRecorded) {
  TempDir t;
  auto missing = requireUploadConsent(t.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "upload consent required: review and confirm with strovia sync enable --confirm before "
            "uploading");
  EXPECT_TRUE(base::Is(missing.error(), consent::ErrConsentNotRecorded));

  ASSERT_TRUE(base::WriteFile(consent::Path(t.path()), "{").has_value());
  auto damaged = requireUploadConsent(t.path());
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().message().starts_with("parse consent record: "))
      << damaged.error().message();

  ASSERT_TRUE(consent::Save(t.path(), {}).has_value());
  EXPECT_TRUE(requireUploadConsent(t.path()).has_value());
}

}  // namespace
}  // namespace strovia::clibase
