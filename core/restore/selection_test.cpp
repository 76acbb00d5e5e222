/*
 * Checks how the ids a manifest's scope asks for are compared with the entries it holds, and when
 * the outcome counts as nothing selected. The first test edits one manifest in place, so its later
 * expectations depend on the earlier assignments. The second runs a table in which the result of
 * selectionMisses is passed to nothingSelected together with the manifest it came from.
 */
#include "core/restore/selection.h"

#include <gtest/gtest.h>

#include "core/restore/restore_errors.h"

namespace strovia::restore {
namespace {

// Callers pass the session before the machine, but the initializer sets the machine first because
// designated initializers must follow the order in which the fields are declared.
Entry ArtifactEntry(std::string id, std::string session, std::string machine) {
  return Entry{.Artifact = Artifact{.ArtifactID = std::move(id),
                                    .MachineID = std::move(machine),
                                    .SessionID = std::move(session)},
               .Classification = std::string(kSourceBacked)};
}

TEST(SelectionMissesTest, NamesEveryIDNoEntryCarries) {
  Manifest m;
  // One entry carries its ids in an artifact and the other in a legacy session, so s2 and m2 count
  // as present only if both places are searched.
  m.Entries = {ArtifactEntry("art_1", "s1", "m1"),
               Entry{.Session = LegacySession{.SessionID = "s2", .MachineID = "m2"},
                     .Classification = std::string(kNormalizedOnly)}};
  m.Scope = Scope{.Mode = "selective",
                  .MachineIDs = {"m1", "m2", "m9"},
                  .SessionIDs = {"s1", "s2", "s9"},
                  .ArtifactIDs = {"art_1", "art_9"}};
  // The order is part of the expectation: artifacts, then sessions, then machines, although the
  // scope above names the machines first.
  EXPECT_EQ(selectionMisses(m),
            (std::vector<ItemError>{{.ArtifactID = "art_9", .Code = kCodeNotInBackup},
                                    {.SessionID = "s9", .Code = kCodeNotInBackup},
                                    {.Code = kCodeNotInBackup, .MachineID = "m9"}}));
  // Assigning a new Scope also drops the three id lists, so there is nothing left to miss.
  m.Scope = Scope{.Mode = "whole"};
  EXPECT_TRUE(selectionMisses(m).empty());
  m.Entries.clear();
  // The mode is still "whole" here, so a listed id is looked up whatever the mode; with no entries
  // left, art_1 is the single miss.
  m.Scope.ArtifactIDs = {"art_1"};
  EXPECT_EQ(selectionMisses(m).size(), 1u);
}

// A selection of which the backup holds nothing: no entry, or only entries
// the cloud calls unavailable (a session id it does not know comes back as
// one). Anything restorable, or a scope that names no ids, is no such case.
TEST(NothingSelectedTest, OnlyWhenNoEntryIsRestorable) {
  // This entry does carry s9, yet the table expects s9 to be reported, so an entry that is merely
  // present is not enough.
  const Entry unknown_session{.Session = LegacySession{.SessionID = "s9"},
                              .Classification = std::string(kUnavailable)};
  const Entry normalized{.Session = LegacySession{.SessionID = "s2"},
                         .Classification = std::string(kNormalizedOnly)};
  const Scope sessions{.Mode = "selective", .SessionIDs = {"s9"}};
  const ItemError s9{.SessionID = "s9", .Code = kCodeNotInBackup};
  struct Case {
    const char* name;
    Scope scope;
    std::vector<Entry> entries;
    // Empty means the selection is not the nothing-selected case. With s2 held and s9 unknown the
    // result is empty, because one restorable entry is enough; two unavailable entries for s9
    // still give a single error.
    std::vector<ItemError> want;
  } cases[] = {
      {"an unknown session", sessions, {unknown_session}, {s9}},
      {"no entry at all", sessions, {}, {s9}},
      {"the same session twice", sessions, {unknown_session, unknown_session}, {s9}},
      {"one held beside it",
       Scope{.Mode = "selective", .SessionIDs = {"s2", "s9"}},
       {unknown_session, normalized},
       {}},
      {"an artifact held",
       Scope{.Mode = "selective", .ArtifactIDs = {"art_1"}},
       {ArtifactEntry("art_1", "s1", "m1")},
       {}},
      {"an unknown machine",
       Scope{.Mode = "selective", .MachineIDs = {"m9"}},
       {},
       {{.Code = kCodeNotInBackup, .MachineID = "m9"}}},
      {"the whole backup, empty", Scope{.Mode = "whole"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m{.Scope = c.scope, .Entries = c.entries};
    EXPECT_EQ(nothingSelected(m, selectionMisses(m)), c.want);
  }
}

}  // namespace
}  // namespace strovia::restore
