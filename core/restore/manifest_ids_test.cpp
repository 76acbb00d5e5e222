// The ids a manifest names, against the archive's own rules: which pass,
// which are refused, and what the note shows of a refused one.
#include "core/restore/manifest_ids.h"

#include <gtest/gtest.h>

namespace strovia::restore {
namespace {

// An artifact that passes every rule. Tests change one thing about it, so a refusal can be put
// down to that change.
Artifact Sound() {
  return Artifact{.ArtifactID = "art_7",
                  .MachineID = "machine-a",
                  .SourceType = "claude_code",
                  .SourceID = "4f2a0c",
                  .SourceSessionID = "5b0c7e2a/agent-a7c41f2",
                  .SessionID = "claude_code:5b0c7e2a/agent-a7c41f2",
                  .Generation = 1};
}

// Applies each change to a fresh copy of the sound artifact and expects either no note or one with
// the manifest id code.
TEST(ManifestIDsTest, IdsThatCouldLeaveTheirPlaceAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Artifact&)> change;
    bool refused;
  };
  // Traced for some rows: "/etc/codex:x" begins with an empty element; "claude_code:x/../../y" has
  // ".." as its second; the long session id is 12 + 1020 = 1032 bytes, over 1024; the long
  // artifact id is 257, one over its limit. The memory row shows that further colons are allowed.
  const Case cases[] = {
      {"as capture makes them", [](Artifact&) {}, false},
      {"a memory", [](Artifact& a) { a.SessionID = "claude_code:memory:3f2a"; }, false},
      {"no session or machine",
       [](Artifact& a) { a.SessionID = a.MachineID = a.SourceSessionID = ""; }, false},
      {"a plain session id", [](Artifact& a) { a.SessionID = "s1"; }, false},
      {"a session under another path",
       [](Artifact& a) { a.SessionID = "../../EVIL/" + a.SessionID; }, true},
      {"an absolute session id", [](Artifact& a) { a.SessionID = "/etc/codex:x"; }, true},
      {"a parent element", [](Artifact& a) { a.SessionID = "claude_code:x/../../y"; }, true},
      {"an empty element", [](Artifact& a) { a.SessionID = "claude_code:x//y"; }, true},
      {"a backslash", [](Artifact& a) { a.SessionID = "claude_code:x\\..\\y"; }, true},
      {"a control character", [](Artifact& a) { a.SessionID = "claude_code:x\x1b[2J"; }, true},
      {"invalid UTF-8", [](Artifact& a) { a.SessionID = "claude_code:\xff"; }, true},
      {"a session id too long",
       [](Artifact& a) { a.SessionID = "claude_code:" + std::string(1020, 'x'); }, true},
      {"an artifact id with a slash", [](Artifact& a) { a.ArtifactID = "../art_7"; }, true},
      {"an artifact id of dots", [](Artifact& a) { a.ArtifactID = ".."; }, true},
      {"no artifact id", [](Artifact& a) { a.ArtifactID = ""; }, true},
      {"an artifact id too long", [](Artifact& a) { a.ArtifactID = std::string(257, 'a'); }, true},
      {"a machine id with a slash", [](Artifact& a) { a.MachineID = "evil/../m"; }, true},
      {"no source id", [](Artifact& a) { a.SourceID = ""; }, true},
      {"a source session id climbing up", [](Artifact& a) { a.SourceSessionID = "../../x"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Artifact a = Sound();
    c.change(a);
    // A new check for each case: most cases share the id "art_7" and generation 1, and a common
    // one would refuse the later of them as repeats.
    ManifestIDCheck check;
    auto note = check.Check(a);
    EXPECT_EQ(note.has_value(), c.refused);
    if (note) {
      EXPECT_EQ(note->Code, "manifest_id_invalid");
    }
  }
}

// One artifact version is one file and one row: listed again, with other
// bytes or the same, it is refused; another generation is another version.
TEST(ManifestIDsTest, AnArtifactVersionIsTakenOnce) {
  ManifestIDCheck check;
  Artifact first = Sound();
  Artifact again = Sound();
  // The checksum is not part of the version key, so a different one does not make this a different
  // version.
  again.Checksum = "sha256:other";
  Artifact next = Sound();
  next.Generation = 2;
  // Check returns a note only on refusal, so false means the artifact was accepted.
  EXPECT_FALSE(check.Check(first));
  EXPECT_TRUE(check.Check(again));
  EXPECT_FALSE(check.Check(next));
  // A refused artifact takes no version: its sound namesake still passes.
  ManifestIDCheck fresh;
  Artifact bad = Sound();
  bad.SessionID = "../x";
  EXPECT_TRUE(fresh.Check(bad));
  EXPECT_FALSE(fresh.Check(first));
}

// The artifact id holds control characters and must come back quoted, with 0x1b shown as \x1b and
// 0x07 as \a. The session id is the reason for refusal as well, through its ".." elements, but is
// short printable ASCII and so is shown unchanged.
TEST(ManifestIDsTest, TheNoteShowsIdsAsSafeText) {
  Artifact a = Sound();
  a.ArtifactID = "art\x1b]0;pwned\x07";
  a.SessionID = "../../EVIL/claude_code:x";
  ManifestIDCheck check;
  auto note = check.Check(a);
  // The note is dereferenced below, so the test has to stop here without one.
  ASSERT_TRUE(note);
  EXPECT_EQ(note->ArtifactID, "\"art\\x1b]0;pwned\\a\"");
  EXPECT_EQ(note->SessionID, "../../EVIL/claude_code:x");
}

// Covers the required session id and the optional machine and source session ids, which are tested
// only when present.
TEST(ManifestIDsTest, LegacySessionsFollowTheSameRules) {
  struct Case {
    LegacySession session;
    bool valid;
  };
  // The first two rows differ only in SourceType and both pass: the type takes no part in the
  // check.
  const Case cases[] = {
      {{.SessionID = "codex:0195b2c3", .SourceType = "codex"}, true},
      {{.SessionID = "codex:0195b2c3"}, true},
      {{.SessionID = ""}, false},
      {{.SessionID = "../../EVIL/codex:0195b2c3", .SourceType = "codex"}, false},
      {{.SessionID = "codex:x/../../y"}, false},
      {{.SessionID = "codex:x", .MachineID = "a/b"}, false},
      {{.SessionID = "codex:x", .SourceSessionID = ".."}, false},
  };
  for (const Case& c : cases) {
    // Names the failing row by its session id; the two "codex:x" rows share a label and differ in
    // the field that is wrong.
    SCOPED_TRACE(c.session.SessionID);
    EXPECT_EQ(validLegacySessionIDs(c.session), c.valid);
  }
}

}  // namespace
}  // namespace strovia::restore
