/*
 * Checks that a parsed legacy OpenCode session can be kept as a snapshot and parsed again from it.
 * Sessions are written under a temporary directory and parsed with ParseSessionFile; the snapshot
 * that parse carries is then read as JSON, or saved, decoded and passed to ParseSourceSnapshot. A
 * replay has to agree with the direct parse, name the true source and leave no temporary files
 * behind. Further tests build payloads by hand to pin which ones are refused and with what
 * message, and call the path and temporary-directory helpers directly.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/json/value.h"
#include "core/base/json/writer.h"
#include "core/parsers/opencodelegacy/internal.h"
#include "core/parsers/opencodelegacy/legacy.h"
#include "core/parsers/opencodelegacy/legacy_testing.h"
#include "core/parsers/snapshot.h"

namespace strovia::parsers::opencodelegacy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::PrivateTmpdir;
using testing::RenderAll;
using testing::TempDir;

// The "source" member of a parse's snapshot envelope.
std::string NativePayload(const ParsedSession& parsed) {
  // The checks are EXPECT, since a gtest ASSERT cannot be used in a function that returns a value.
  // On failure the caller gets an empty string and carries on, with the failure already recorded
  // here.
  EXPECT_NE(parsed.SourceSnapshot, nullptr);
  if (parsed.SourceSnapshot == nullptr) return {};
  base::Result<json::Document> doc = json::Parse(parsed.SourceSnapshot->Data);
  EXPECT_TRUE(doc.has_value());
  // The text is copied into a string because doc is destroyed on return.
  return doc ? std::string(doc->root().Find("source").RawText()) : std::string();
}

// Writes the parse's snapshot to a file and reads it back as the importer does.
DecodedSourceSnapshot SaveAndDecode(const TempDir& dir, const ParsedSession& parsed,
                                    const std::string& name) {
  // The parse must carry a snapshot, as the pointer is dereferenced without a check; callers first
  // assert that the parse succeeded. The name is relative to dir, and may include a subdirectory.
  std::string path = dir.Write(name, parsed.SourceSnapshot->Data);
  base::Result<SourceSnapshotFile> file = DecodeSourceSnapshotFile(path);
  EXPECT_TRUE(file.has_value() && file->Found);
  // A failed read yields a default snapshot, so a later replay failure may only be the result of
  // the expectation recorded above.
  return file ? file->Snapshot : DecodedSourceSnapshot{};
}

// Pins the payload format for the central layout: relative paths for the session, project, message
// and part records, with their ids, and the order in which messages and parts are stored.
TEST(NativeSnapshot, PayloadHoldsTheRecordsAsRead) {
  TempDir dir;
  base::Result<ParsedSession> parsed = ParseSessionFile(testing::WriteCentralSession(dir), {});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  base::Result<json::Document> doc = json::Parse(NativePayload(*parsed));
  ASSERT_TRUE(doc.has_value());
  json::Value root = doc->root();
  EXPECT_EQ(root.Find("storage_layout").String(), "central_split_json");
  EXPECT_EQ(root.Find("source_session_id").String(), "s1");
  EXPECT_EQ(root.Find("source_project_id").String(), "p1");
  EXPECT_EQ(root.Find("session").Find("relative_path").String(), "session/p1/s1.json");
  EXPECT_EQ(root.Find("project").Find("relative_path").String(), "project/p1.json");
  // Compacting first makes the comparison independent of the whitespace in the stored record.
  base::Result<std::string> project_data =
      json::Compact(root.Find("project").Find("data").RawText());
  ASSERT_TRUE(project_data.has_value());
  EXPECT_EQ(*project_data, R"({"id":"p1","worktree":"/work/app"})");

  // The message tree is flattened into lines of id and path, with parts indented by two spaces
  // below their message, so one matcher checks nesting, order and paths together.
  std::vector<std::string> records;
  for (json::Value m : root.Find("messages").elements()) {
    json::Value r = m.Find("record");
    records.push_back(std::string(r.Find("id").String()) + " " +
                      std::string(r.Find("relative_path").String()));
    for (json::Value p : m.Find("parts").elements()) {
      records.push_back("  " + std::string(p.Find("id").String()) + " " +
                        std::string(p.Find("relative_path").String()) +
                        (p.Find("embedded").present() ? " embedded" : ""));
    }
  }
  // Messages are not sorted by id: m0 comes last. An embedded part has no file of its own, so it
  // gets a made-up id, m1-embedded-0001, and repeats the path of its message. Parts a and b of m2
  // have files, so they carry their own paths and no embedded marker.
  EXPECT_THAT(records,
              ElementsAre("m1 message/s1/m1.json", "  m1-embedded-0001 message/s1/m1.json embedded",
                          "m2 message/s1/m2.json", "  a part/m2/a.json", "  b part/m2/b.json",
                          "m0 message/s1/m0.json"));

  // The project layout has no project record.
  base::Result<ParsedSession> project = ParseSessionFile(testing::WriteProjectSession(dir), {});
  ASSERT_TRUE(project.has_value()) << project.error().message();
  // The search text includes both quotes, so it matches only a string that is exactly project, and
  // not longer names such as source_project_id or project_split_json.
  EXPECT_THAT(NativePayload(*project), Not(HasSubstr("\"project\"")));
}

// Runs the round trip for both layouts. The same options go to the direct parse and to the replay,
// so the starting sequence number and machine id cannot account for a difference between them.
TEST(NativeSnapshot, ReplayEqualsTheDirectParse) {
  for (bool central : {true, false}) {
    SCOPED_TRACE(central ? "central" : "project");
    TempDir dir;
    std::string session_path =
        central ? testing::WriteCentralSession(dir) : testing::WriteProjectSession(dir);
    ParseOptions options;
    options.SeqBase = 3;
    options.MachineID = "mac";
    base::Result<ParsedSession> direct = ParseSessionFile(session_path, options);
    ASSERT_TRUE(direct.has_value()) << direct.error().message();
    // Saved under saved/, outside the storage and project trees, because the next step deletes the
    // agent's tree. With that tree gone, the replay can take its records only from the snapshot.
    DecodedSourceSnapshot decoded = SaveAndDecode(dir, *direct, "saved/snap.json");
    // The agent's files are gone.
    std::filesystem::remove_all(dir.path() + (central ? "/storage" : "/project"));

    PrivateTmpdir tmp;
    std::string snap_path = dir.path() + "/saved/snap.json";
    base::Result<ParsedSession> replay = ParseSourceSnapshot(snap_path, decoded, options);
    ASSERT_TRUE(replay.has_value()) << replay.error().message();
    // The replay must have removed its working files by the time it returns, even though its
    // result is still in use.
    EXPECT_THAT(tmp.Entries(), IsEmpty());

    EXPECT_EQ(RenderAll(replay->Messages), RenderAll(direct->Messages));
    EXPECT_EQ(RenderAll(replay->Events), RenderAll(direct->Events));
    // From here a is the replayed session and b the direct one.
    const schema::Session& a = replay->Session;
    const schema::Session& b = direct->Session;
    EXPECT_EQ(a.ID, b.ID);
    EXPECT_EQ(a.Title, b.Title);
    EXPECT_EQ(a.ProjectPath, b.ProjectPath);
    EXPECT_EQ(a.MachineID, "mac");
    EXPECT_EQ(a.StartedAt, b.StartedAt);
    EXPECT_EQ(a.UpdatedAt, b.UpdatedAt);
    EXPECT_EQ(a.MessageCount, b.MessageCount);
    EXPECT_EQ(a.EventCount, b.EventCount);

    // Provenance: the true source, not the temporary tree.
    EXPECT_EQ(replay->RawPath, session_path);
    EXPECT_EQ(replay->ParserVersion, "opencode-legacy-json-v1");
    EXPECT_EQ(replay->ParseOffset, static_cast<int64_t>(decoded.Raw.size()));
    EXPECT_EQ(a.Metadata.at("source_path"), session_path);
    EXPECT_EQ(a.Metadata.at("snapshot_path"), snap_path);
    EXPECT_EQ(a.Metadata.at("snapshot_parser_version"), "opencode-legacy-json-v1");
    EXPECT_EQ(a.Metadata.at("storage_layout"), b.Metadata.at("storage_layout"));
    // The fresh snapshot carries the same payload, so it replays again.
    EXPECT_EQ(NativePayload(*replay), NativePayload(*direct));
    EXPECT_THAT(replay->SourceSnapshot->Data, Not(HasSubstr("strovia-opencode-legacy-replay-")));
  }
}

// Removes the provenance values one at a time from a good snapshot and pins what takes their
// place. Without source_path the raw path becomes the snapshot path, and a blank parser version
// becomes unknown.
TEST(NativeSnapshot, ProvenanceFallbacks) {
  TempDir dir;
  base::Result<ParsedSession> direct = ParseSessionFile(testing::WriteProjectSession(dir), {});
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  DecodedSourceSnapshot decoded = SaveAndDecode(dir, *direct, "snap.json");
  decoded.Parsed.Session.Metadata.erase("source_path");
  decoded.ParserVersion = " ";
  // With no raw bytes, the parse offset falls back to the size of the source payload; in the round
  // trip above it is the size of Raw.
  decoded.Raw.clear();
  // Nothing here writes a file at this path: the content comes from decoded, and the path serves
  // as a label. The spaces around it are trimmed before it is recorded.
  base::Result<ParsedSession> replay = ParseSourceSnapshot(" /kept/snap.json ", decoded, {});
  ASSERT_TRUE(replay.has_value()) << replay.error().message();
  EXPECT_EQ(replay->RawPath, "/kept/snap.json");
  EXPECT_EQ(replay->Session.Metadata.at("snapshot_path"), "/kept/snap.json");
  EXPECT_EQ(replay->Session.Metadata.at("snapshot_parser_version"), "unknown");
  EXPECT_EQ(replay->ParseOffset, static_cast<int64_t>(decoded.Source.size()));
}

// A session-info file whose extension is written in capitals is a session
// like any other: its snapshot replays.
TEST(NativeSnapshot, ReplayOfASessionFileWithACapitalExtension) {
  TempDir dir;
  dir.Write("storage/session/p1/S1.JSON", R"({"title":"Loud","time":{"created":1700000000}})");
  dir.Write("storage/message/S1/m1.json",
            R"({"role":"user","text":"hi","time":{"created":1700000001}})");
  std::string session_path = dir.path() + "/storage/session/p1/S1.JSON";
  base::Result<ParsedSession> direct = ParseSessionFile(session_path, {});
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  DecodedSourceSnapshot decoded = SaveAndDecode(dir, *direct, "snap.json");
  PrivateTmpdir tmp;
  base::Result<ParsedSession> replay = ParseSourceSnapshot(dir.path() + "/snap.json", decoded, {});
  ASSERT_TRUE(replay.has_value()) << replay.error().message();
  // The session JSON has no id, so the id is the file name without its extension, S1 with its case
  // kept, behind the opencode: prefix. The message directory has to use the same spelling.
  EXPECT_EQ(replay->Session.ID, "opencode:S1");
  EXPECT_EQ(replay->Session.Title, "Loud");
  EXPECT_EQ(RenderAll(replay->Messages), RenderAll(direct->Messages));
  EXPECT_EQ(replay->RawPath, session_path);
  EXPECT_THAT(tmp.Entries(), IsEmpty());
}

// A valid central payload of session s1 in project p1 with message m1 and
// its part x, with `edit` applied to its text.
std::string Payload(
    std::string_view project =
        R"(,"project":{"id":"p1","relative_path":"project/p1.json","data":{}})",
    std::string_view message_path = "message/s1/m1.json", std::string_view message_extra = "",
    std::string_view part =
        R"({"id":"x","relative_path":"part/m1/x.json","data":{"type":"text","text":"hi"}})") {
  // Doubled braces are literal braces to fmt; the four single pairs take the arguments in order.
  // The project and message_extra arguments bring their own leading comma, so leaving either empty
  // still gives valid JSON. The extra member inside the session data is deliberate: unknown
  // members are accepted within data, though not around it.
  return fmt::format(
      R"({{"storage_layout":"central_split_json","source_session_id":"s1","source_project_id":"p1",)"
      R"("session":{{"id":"s1","relative_path":"session/p1/s1.json","data":{{"title":"t","extra":1}}}}{},)"
      R"("messages":[{{"record":{{"id":"m1","relative_path":"{}","data":{{"role":"user"}}{}}},"parts":[{}]}}]}})",
      project, message_path, message_extra, part);
}

// Each case is one deviation from a payload that is accepted as it stands, so the expected message
// belongs to that deviation. The cases also fix which check speaks first: a bad source_session_id
// is reported as invalid, not as a mismatch with the session record's id.
TEST(NativeSnapshot, RefusedPayloads) {
  std::string base_payload = Payload();
  // Edits the first occurrence in a fresh copy, so cases don't affect one another. A pattern that
  // isn't found is recorded as a failure; otherwise the case would quietly run the unedited
  // payload.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string out = base_payload;
    size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  struct Case {
    std::string name;
    std::string payload;
    // Compared as a prefix of the text after the fixed lead-in, so an entry may stop before
    // details such as a byte position.
    std::string error;  // empty: accepted
  };
  // Passing {} as the project drops that record, which the central layout allows: the embedded
  // part case is accepted without it. For message data, null is refused while an empty object is
  // accepted. Message and part numbers in the errors count from zero.
  const std::vector<Case> cases = {
      {"valid", base_payload, ""},
      {"empty", " \n", "missing source-native payload"},
      {"extra top-level member", replace(R"("messages")", R"("extra":1,"messages")"),
       "decode source-native payload: unknown field at byte"},
      {"extra record member", replace(R"("id":"m1")", R"("id":"m1","mode":1)"),
       "decode source-native payload: decode field \"messages\""},
      {"data not an object", replace(R"("data":{"role":"user"})", R"("data":[1])"),
       "decode source-native payload: decode field \"data\": cannot decode JSON array into object"},
      {"second value", base_payload + " {}", "source-native payload contains multiple JSON values"},
      {"trailing text", base_payload + " x", "decode trailing source-native payload: "},
      {"layout", replace("central_split_json", "legacy"), "unsupported storage layout \"legacy\""},
      {"session id ..", replace(R"("source_session_id":"s1")", R"("source_session_id":"..")"),
       "invalid session id"},
      {"session id blank", replace(R"("source_session_id":"s1")", R"("source_session_id":" s1")"),
       "invalid session id"},
      {"session id colon", replace(R"("source_session_id":"s1")", R"("source_session_id":"s:1")"),
       "invalid session id"},
      {"project id slash", replace(R"("source_project_id":"p1")", R"("source_project_id":"a/b")"),
       "invalid project id"},
      {"session record id", replace(R"("id":"s1")", R"("id":"s2")"),
       "session record id does not match source session id"},
      {"session data null", replace(R"({"title":"t","extra":1})", "null"),
       "session record data is required"},
      {"session path", replace("session/p1/s1.json", "session/p2/s1.json"),
       "session record: relative path \"session/p2/s1.json\" does not match expected "
       "\"session/p1/s1.json\""},
      {"project id",
       replace(R"({"id":"p1","relative_path":"project)", R"({"id":"p2","relative_path":"project)"),
       "project record does not match source project id"},
      {"project in project layout",
       [&] {
         // The layout name and the session path change together, because the project layout keeps
         // sessions under session/info. That leaves the project record as the mismatch to report.
         // The 18 is the length of session/p1/s1.json.
         std::string out = replace(R"("storage_layout":"central_split_json")",
                                   R"("storage_layout":"project_split_json")");
         out.replace(out.find("session/p1/s1.json"), 18, "session/info/s1.json");
         return out;
       }(),
       "project record is not valid for project-local layout"},
      {"dot segment", Payload({}, "message/s1/./m1.json"),
       "message 0: source path traversal is not allowed"},
      {"parent segment", Payload({}, "../message/s1/m1.json"),
       "message 0: source path traversal is not allowed"},
      {"leaving the tree", Payload({}, "message/../../../../etc/m1.json"),
       "message 0: source path traversal is not allowed"},
      {"absolute", Payload({}, "/message/s1/m1.json"),
       "message 0: absolute source path is not allowed"},
      {"backslash", Payload({}, "message\\\\s1\\\\m1.json"), "message 0: invalid relative path"},
      {"message embedded", Payload({}, "message/s1/m1.json", R"(,"embedded":true)"),
       "message 0: embedded marker does not match record path"},
      {"message data null", replace(R"({"role":"user"})", "null"), "message 0 data is required"},
      {"message data empty", replace(R"({"role":"user"})", "{}"), ""},
      {"embedded part elsewhere",
       Payload({}, "message/s1/m1.json", "",
               R"({"id":"x","relative_path":"part/m1/x.json","embedded":true,"data":{}})"),
       "message 0 part 0: relative path \"part/m1/x.json\" does not match expected "
       "\"message/s1/m1.json\""},
      {"embedded part",
       Payload({}, "message/s1/m1.json", "",
               R"({"id":"x","relative_path":"message/s1/m1.json","embedded":true,"data":{}})"),
       ""},
      {"part id",
       Payload({}, "message/s1/m1.json", "",
               R"({"id":"","relative_path":"part/m1/.json","data":{}})"),
       "message 0 part 0: invalid part id"},
      {"part data",
       Payload({}, "message/s1/m1.json", "", R"({"id":"x","relative_path":"part/m1/x.json"})"),
       "message 0 part 0 data is required"},
      {"duplicate part",
       Payload({}, "message/s1/m1.json", "",
               R"({"id":"x","relative_path":"part/m1/x.json","data":{}},)"
               R"({"id":"x","relative_path":"part/m1/x.json","data":{}})"),
       "message 0 part 1 duplicates id \"x\""},
  };
  TempDir dir;
  PrivateTmpdir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedSourceSnapshot decoded;
    decoded.SourceType = "opencode";
    decoded.ParserVersion = "opencode-legacy-json-v1";
    // The payload goes straight into Source, the same place decoding a saved file would put it, so
    // no file is needed.
    decoded.Source = c.payload;
    base::Result<ParsedSession> got = ParseSourceSnapshot(dir.path() + "/snap.json", decoded, {});
    // Checked before the outcome is looked at, so refused payloads must leave no temporary files
    // either.
    EXPECT_THAT(tmp.Entries(), IsEmpty());
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      continue;
    }
    // An ASSERT, because reading error() below needs a failed result; an unexpected success ends
    // the test without running the remaining cases.
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(
        got.error().message(),
        ::testing::StartsWith("parse legacy OpenCode source snapshot snap.json: " + c.error));
    EXPECT_TRUE(IsMalformed(got.error()));
  }
  // The target of the case that climbs out of the tree, message/../../../../etc/m1.json, must not
  // have been written.
  EXPECT_FALSE(std::filesystem::exists("/etc/m1.json"));
}

TEST(NativeSnapshot, DuplicateMessagesAndSourceType) {
  std::string two = Payload();
  // The 12 is the length of the search text, which puts the offset at the first byte of the first
  // message. The payload ends in ]}, so size() - 2 is the index of the closing bracket: the text
  // between is the single message, and inserting a comma and a copy there gives two messages with
  // id m1.
  size_t messages = two.find(R"("messages":[)") + 12;
  std::string element = two.substr(messages, two.size() - 2 - messages);
  two.insert(two.size() - 2, "," + element);
  DecodedSourceSnapshot decoded;
  decoded.SourceType = "opencode";
  decoded.Source = two;
  base::Result<ParsedSession> got = ParseSourceSnapshot("", decoded, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "parse legacy OpenCode source snapshot snapshot: message 1 duplicates id \"m1\"");

  // The payload still holds the duplicate message, yet the error is about the source type, so that
  // check comes before the messages are examined. Only the last component of the path, y.json,
  // appears in the message.
  decoded.SourceType = "claude_code";
  got = ParseSourceSnapshot("/x/y.json", decoded, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "parse legacy OpenCode source snapshot y.json: snapshot source type is not opencode");
  EXPECT_TRUE(IsMalformed(got.error()));
}

// The check works on path segments, not on where the path would end up: a/../b.json would resolve
// inside the root and is still refused. Empty segments, as in a//b.json or a/b/, count as
// traversal too. The ../storage2 case guards against a bare prefix comparison, since /r/storage2
// also begins with /r/storage.
TEST(NativeSnapshot, MaterializedPathsStayInsideTheRoot) {
  struct Case {
    const char* relative;
    const char* want;  // or the error
  };
  const std::vector<Case> cases = {
      {"session/p1/s1.json", "/r/storage/session/p1/s1.json"},
      {"a/../b.json", "source path traversal is not allowed"},
      {"..", "source path traversal is not allowed"},
      {"../storage2/x.json", "source path traversal is not allowed"},
      {"a//b.json", "source path traversal is not allowed"},
      {"a/b/", "source path traversal is not allowed"},
      {"/etc/passwd", "absolute source path is not allowed"},
      {"a\\..\\b", "invalid relative path"},
      {" ", "invalid relative path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    base::Result<std::string> got = internal::secureMaterializedPath("/r/storage", c.relative);
    // One comparison serves both outcomes: want is the joined path on success and the error
    // message on failure.
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
  // The length is given explicitly because a view made from the bare literal would stop at the NUL
  // and hold only a.
  base::Result<std::string> nul =
      internal::secureMaterializedPath("/r", std::string_view("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "invalid relative path");
}

TEST(NativeSnapshot, ReplayDirectoryIsPrivateWhileItLives) {
  TempDir dir;
  PrivateTmpdir tmp;
  base::Result<internal::ScopedTempDir> made =
      internal::ScopedTempDir::Create("strovia-opencode-legacy-replay-");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // Copied before the move below, so the checks don't depend on what the moved-from object
  // reports.
  std::string path = made->path();
  EXPECT_THAT(std::filesystem::path(path).filename().string(),
              ::testing::StartsWith("strovia-opencode-legacy-replay-"));
  // The mask drops special bits such as sticky or set-group-id, leaving the ordinary permissions,
  // which must be exactly 0700.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  {
    // Moving hands over the duty to delete: the directory survives the move and goes when moved
    // leaves the inner scope, while made is still alive.
    internal::ScopedTempDir moved = std::move(*made);
    ASSERT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_THAT(tmp.Entries(), IsEmpty());
}

}  // namespace
}  // namespace strovia::parsers::opencodelegacy
