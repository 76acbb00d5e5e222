// Helpers for the sync boundary's tests: a temporary data directory with a
// small archive, and a fixed clock.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/base/context.h"
#include "core/base/time.h"
#include "core/schema/records_testing.h"
#include "core/store/cloudledger/sync_exclusions.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/import.h"
#include "core/syncboundary/syncboundary.h"
#include "tests/support/clock.h"
#include "tests/support/temp_dir.h"

namespace strovia::syncboundary::testing {

// 2026-01-02T10:00:00.5Z
inline const base::Time kNow = base::Time::Unix(1767348000, 500000000);

// A session of the test archive, updated half a second into its minute:
// reviews have to carry the fraction.
inline schema::Session MakeSession(const std::string& id, const std::string& project_path = "",
                                   const std::string& remote = "") {
  return schema::testing::MakeSession(id, {.ProjectPath = project_path,
                                           .RepoRemote = remote,
                                           .UpdatedAt = base::Time::Unix(1767349000, 500000000)});
}

// A temporary directory holding "strovia.db" and the data directory "data"
// (not created: the operations under test create it when they write).
class Archive {
 public:
  Archive() : clock_(kNow) {
    root_ = tmp_.path();
    data_dir_ = root_ + "/data";
    auto opened = sqlite::Store::Open(root_ + "/strovia.db", clock_);
    EXPECT_TRUE(opened) << opened.error().message();
    if (opened) store_ = std::move(*opened);
  }
  ~Archive() {
    if (store_) (void)store_->Close();  // the directory goes next; its outcome cannot matter
  }

  void Add(const schema::Session& session) {
    sqlite::SessionImport import;
    import.Session = session;
    auto st = sqlite::ImportSession(*store_, import);
    ASSERT_TRUE(st) << st.error().message();
  }
  void Exclude(const std::vector<std::string>& ids) {
    auto st = sqlite::ReplaceSyncExcludedSessions(*store_, ids);
    ASSERT_TRUE(st) << st.error().message();
  }
  std::set<std::string> Excluded() {
    auto ids = sqlite::ListSyncExcludedSessionIDs(*store_);
    EXPECT_TRUE(ids) << ids.error().message();
    return ids ? *ids : std::set<std::string>{};
  }
  Review MustReview(const std::vector<std::string>& roots) {
    auto review = BuildReview(ctx(), store(), data_dir_, roots);
    EXPECT_TRUE(review) << review.error().message();
    return review ? *review : Review{};
  }
  bool Exists(const std::string& name) const {
    return std::filesystem::exists(data_dir_ + "/" + name);
  }

  sqlite::Store* store() { return store_.get(); }
  const std::string& data_dir() const { return data_dir_; }
  const std::string& root() const { return root_; }
  const base::Clock& clock() const { return clock_; }
  base::Context ctx() const { return base::Context::Background(); }

 private:
  testsupport::FakeClock clock_;
  ::strovia::testsupport::TempDir tmp_{"syncboundary"};
  std::string root_;
  std::string data_dir_;
  std::unique_ptr<sqlite::Store> store_;
};

}  // namespace strovia::syncboundary::testing
