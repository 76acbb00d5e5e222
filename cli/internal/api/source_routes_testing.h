// Test support for the settings, sources, dashboard and sync-boundary routes:
// the session-route archive and server, plus a home directory of the test's
// own (HOME points at it while the test runs), JSON bodies, and small file
// helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/internal/api/session_routes_testing.h"
#include "cli/internal/apiserve/reply.h"
#include "core/base/files.h"
#include "core/store/tables/import_state.h"

namespace strovia::api::testing {

class SourceRoutesTest : public SessionRoutesTest {
 protected:
  void SetUp() override {
    SessionRoutesTest::SetUp();
    if (const char* home = std::getenv("HOME"); home != nullptr) saved_home_ = home;
    home_ = dir_.path() + "/home";
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    data_dir_ = dir_.path() + "/data";
    std::filesystem::create_directories(data_dir_);
    server_.DataDir = data_dir_;
  }
  void TearDown() override {
    if (live_) {
      base::Status stopped = live_->Stop();
      EXPECT_TRUE(stopped.has_value()) << stopped.error().message();
    }
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  httplib::Result PostJSON(const std::string& target, const std::string& body) {
    if (!live_) live_ = std::make_unique<apiserve::testing::LiveServer>(server_.Handler());
    return live_->Client()->Post(target, Auth(), body, "application/json");
  }

  // Writes `text` to `path`, creating its directory.
  static void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto st = base::WriteFile(path, text);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  static void MakeDir(const std::string& path) { std::filesystem::create_directories(path); }

  void RecordImport(const std::string& type, const std::string& path) {
    sqlite::ImportState state;
    state.SourceType = type;
    state.SourcePath = path;
    auto st = sqlite::UpsertImportState(*store_, state);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  std::string home_;
  std::string data_dir_;
  std::optional<std::string> saved_home_;
};

}  // namespace strovia::api::testing
