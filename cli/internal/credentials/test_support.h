// Helpers shared by this package's tests.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/credentials/credentials.h"
#include "core/base/files.h"
#include "tests/support/temp_dir.h"

namespace strovia::credentials::testing {

using TempDir = ::strovia::testsupport::TempDir;

// 2026-01-02T10:00:00.5Z
inline base::Time StoredTime() { return base::Time::Unix(1767348000, 500000000); }

// A login with every field set; its secrets are easy to search for.
inline Credentials FullLogin() {
  Credentials c;
  c.Endpoint = "https://cloud.example.test";
  c.Token = "tok-ACCESS-1234";
  c.RefreshToken = "tok-REFRESH-5678";
  c.ExpiresAt = base::Time::Unix(1767351600);  // 2026-01-02T11:00:00Z
  c.Principal = {.UserID = "user_1",
                 .DisplayName = "Ada",
                 .Email = "ada@example.test",
                 .OrganizationID = "org_1",
                 .Plan = "pro",
                 .SessionID = "sess_1",
                 .MachineID = "machine_1"};
  c.StoredAt = StoredTime();
  return c;
}

// A login with neither refresh token nor expiry.
inline Credentials MinimalLogin(std::string token = "tok-MIN-1") {
  Credentials c;
  c.Endpoint = "https://cloud.example.test";
  c.Token = std::move(token);
  c.StoredAt = StoredTime();
  return c;
}

inline std::string MustRead(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

inline void MustWrite(const std::string& path, std::string_view text) {
  ASSERT_TRUE(base::WriteFile(path, text).has_value()) << path;
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace strovia::credentials::testing
