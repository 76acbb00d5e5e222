#include "core/restore/selection.h"

#include <gtest/gtest.h>

#include "core/restore/restore_errors.h"

namespace strovia::restore {
namespace {

Entry ArtifactEntry(std::string id, std::string session, std::string machine) {
  return Entry{.Artifact = Artifact{.ArtifactID = std::move(id),
                                    .MachineID = std::move(machine),
                                    .SessionID = std::move(session)},
               .Classification = std::string(kSourceBacked)};
}

TEST(SelectionMissesTest, NamesEveryIDNoEntryCarries) {
  Manifest m;
  m.Entries = {ArtifactEntry("art_1", "s1", "m1"),
               Entry{.Session = LegacySession{.SessionID = "s2", .MachineID = "m2"},
                     .Classification = std::string(kNormalizedOnly)}};
  m.Scope = Scope{.Mode = "selective",
                  .MachineIDs = {"m1", "m2", "m9"},
                  .SessionIDs = {"s1", "s2", "s9"},
                  .ArtifactIDs = {"art_1", "art_9"}};
  EXPECT_EQ(selectionMisses(m),
            (std::vector<ItemError>{{.ArtifactID = "art_9", .Code = kCodeNotInBackup},
                                    {.SessionID = "s9", .Code = kCodeNotInBackup},
                                    {.Code = kCodeNotInBackup, .MachineID = "m9"}}));
  m.Scope = Scope{.Mode = "whole"};
  EXPECT_TRUE(selectionMisses(m).empty());
  m.Entries.clear();
  m.Scope.ArtifactIDs = {"art_1"};
  EXPECT_EQ(selectionMisses(m).size(), 1u);
}

}  // namespace
}  // namespace strovia::restore
