// Helpers for the exporter's tests: a temporary directory, a fresh archive
// and small records (see core/schema/records_testing.h).
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/time.h"
#include "core/schema/records_testing.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/store.h"
#include "tests/support/temp_dir.h"

namespace strovia::exporter::testing {

// Two secrets of the standard scanner's "aws_access_key" rule, and its
// marker.
inline const std::string kAWSKey = "AKIAIOSFODNN7EXAMPLE";
inline const std::string kOtherAWSKey = "AKIAIOSFODNN7EXAMPLF";
inline const std::string kAWSMarker = "[REDACTED:aws_access_key]";

using TempDir = ::strovia::testsupport::TempDir;

inline std::unique_ptr<sqlite::Store> OpenStore(const std::string& path) {
  auto store = sqlite::Store::Open(path);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

inline std::string ReadOrEmpty(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text ? *text : std::string();
}

using schema::testing::MakeMessage;

// The archive's test session, started half a second into its minute: every
// layout has to show the fraction.
inline schema::Session MakeSession(const std::string& id) {
  return schema::testing::MakeSession(id, {.StartedAt = base::Time::Unix(1767348000, 500000000)});
}

}  // namespace strovia::exporter::testing
