/*
 * Exercises the failure bundle from both ends: a session tree on disk is packed into one JSON
 * document, and such a document is read back into a parsed session. The first tests take bundles
 * from the builder and compare the replay, or the document itself, with the source files. The
 * later ones write bundles by hand from a small spec, which is valid by default, and bend one
 * aspect of it per case to reach a given check. Replays work in a temporary directory, so tests
 * that replay a bundle also look at a private temp directory afterwards and expect it to be empty.
 */
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/json/value.h"
#include "core/base/json/writer.h"
#include "core/parsers/opencodelegacy/legacy.h"
#include "core/parsers/opencodelegacy/legacy_testing.h"

namespace strovia::parsers::opencodelegacy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::PrivateTmpdir;
using testing::RenderAll;
using ::testing::StartsWith;
using testing::TempDir;

// The direct parse is the yardstick: it runs while the source tree still exists, and the replay
// must then give the same id, title, messages and events from the bundle alone.
TEST(FailureBundle, RoundTripEqualsTheDirectParse) {
  for (bool central : {true, false}) {
    SCOPED_TRACE(central ? "central" : "project");
    TempDir dir;
    // Inside this namespace, testing is the project's own helper namespace; GoogleTest's has to be
    // written ::testing.
    std::string session_path =
        central ? testing::WriteCentralSession(dir) : testing::WriteProjectSession(dir);
    ParseOptions options;
    options.AccountHint = "acct";
    base::Result<ParsedSession> direct = ParseSessionFile(session_path, options);
    ASSERT_TRUE(direct.has_value()) << direct.error().message();
    base::Result<std::string> bundle = BuildFailureBundle(session_path);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
    std::string bundle_path = dir.Write("blobs/bundle.json", *bundle);
    // Deleting the tree before the replay proves that nothing is read from the original files. The
    // bundle survives because it lies under blobs, outside both storage and project.
    std::filesystem::remove_all(dir.path() + (central ? "/storage" : "/project"));

    PrivateTmpdir tmp;
    FailureBundleParse got = ParseFailureBundleFile(bundle_path, options);
    EXPECT_THAT(tmp.Entries(), IsEmpty());
    ASSERT_TRUE(got.Matched);
    ASSERT_TRUE(got.Sessions.has_value()) << got.Sessions.error().message();
    ASSERT_EQ(got.Sessions->size(), 1u);
    const ParsedSession& replay = (*got.Sessions)[0];
    EXPECT_EQ(replay.Session.ID, direct->Session.ID);
    EXPECT_EQ(replay.Session.Title, direct->Session.Title);
    EXPECT_EQ(replay.Session.AccountHint, "acct");
    EXPECT_EQ(RenderAll(replay.Messages), RenderAll(direct->Messages));
    EXPECT_EQ(RenderAll(replay.Events), RenderAll(direct->Events));
    // The file at this path is gone by now, so the value can only come from the bundle's
    // original_source_path. The offset, by contrast, measures the bundle and not the session file.
    EXPECT_EQ(replay.RawPath, session_path);
    EXPECT_EQ(replay.ParseOffset, static_cast<int64_t>(bundle->size()));
    EXPECT_EQ(replay.Session.Metadata.at("source_path"), session_path);
    EXPECT_EQ(replay.Session.Metadata.at("snapshot_path"), bundle_path);
    EXPECT_EQ(replay.Session.Metadata.at("snapshot_parser_version"), "opencode-legacy-json-v1");
    ASSERT_NE(replay.SourceSnapshot, nullptr);
    // The replay directory has a random name, so a path from it in the snapshot would make the
    // data differ from run to run and point at a directory that no longer exists.
    EXPECT_THAT(replay.SourceSnapshot->Data, Not(HasSubstr("strovia-opencode-legacy-failure-")));
  }
}

// A session-info file whose extension is in capitals is a session like any
// other: its bundle reads back.
TEST(FailureBundle, RoundTripOfASessionFileWithACapitalExtension) {
  TempDir dir;
  // Only the session-info file has the capital extension; the id S1 is the base name without it,
  // and the message directory must match that id. The time 1700000000 is below 10^12, so it counts
  // as seconds: 2023-11-14 22:13:20 UTC.
  dir.Write("storage/session/p1/S1.JSON", R"({"title":"Loud","time":{"created":1700000000}})");
  dir.Write("storage/message/S1/m1.json",
            R"({"role":"user","text":"hi","time":{"created":1700000001}})");
  std::string session_path = dir.path() + "/storage/session/p1/S1.JSON";
  base::Result<ParsedSession> direct = ParseSessionFile(session_path, {});
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  base::Result<std::string> bundle = BuildFailureBundle(session_path);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  std::string bundle_path = dir.Write("blobs/bundle.json", *bundle);

  PrivateTmpdir tmp;
  FailureBundleParse got = ParseFailureBundleFile(bundle_path, {});
  EXPECT_THAT(tmp.Entries(), IsEmpty());
  ASSERT_TRUE(got.Matched);
  ASSERT_TRUE(got.Sessions.has_value()) << got.Sessions.error().message();
  ASSERT_EQ(got.Sessions->size(), 1u);
  EXPECT_EQ((*got.Sessions)[0].Session.ID, "opencode:S1");
  EXPECT_EQ((*got.Sessions)[0].Session.Title, "Loud");
  EXPECT_EQ(RenderAll((*got.Sessions)[0].Messages), RenderAll(direct->Messages));
  // The reported path keeps the capitals of the file name, as it was captured.
  EXPECT_EQ((*got.Sessions)[0].RawPath, session_path);
}

// The opening is compared as raw text because parsing would hide the indentation; the member order
// and the file contents are then checked on the parsed document.
TEST(FailureBundle, DocumentShape) {
  TempDir dir;
  std::string session_path = testing::WriteCentralSession(dir);
  base::Result<std::string> bundle = BuildFailureBundle(session_path);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  EXPECT_THAT(
      *bundle,
      StartsWith("{\n  \"format\": \"opencode_legacy_failure_bundle_v1\",\n  \"source_type\": "
                 "\"opencode\",\n  \"parser_version\": \"opencode-legacy-json-v1\",\n"));
  // This pins exactly one trailing newline: with two, the text would end in a blank line and not
  // in a brace and a newline.
  EXPECT_THAT(*bundle, ::testing::EndsWith("}\n"));
  base::Result<json::Document> doc = json::Parse(*bundle);
  ASSERT_TRUE(doc.has_value());
  json::Value root = doc->root();
  std::vector<std::string> keys;
  for (json::Member m : root.members()) keys.emplace_back(m.key);
  EXPECT_THAT(keys,
              ElementsAre("format", "source_type", "parser_version", "original_source_path",
                          "storage_layout", "source_session_id", "source_project_id", "files"));
  EXPECT_EQ(root.Find("original_source_path").String(), session_path);
  std::vector<std::string> paths;
  for (json::Value f : root.Find("files").elements()) {
    std::string rel(f.Find("relative_path").String());
    paths.push_back(rel);
    base::Result<std::string> bytes = base::Base64Decode(f.Find("data").String());
    ASSERT_TRUE(bytes.has_value());
    // Relative paths start below the storage directory, so it is put back in front before the
    // bytes are compared.
    EXPECT_EQ(*bytes, parsers::testing::ReadFileOrEmpty(dir.path() + "/storage/" + rel)) << rel;
  }
  // Files come in ascending byte order of their paths, hence part before project: they first
  // differ at the second letter, and 'a' sorts before 'r'.
  EXPECT_THAT(paths, ElementsAre("message/s1/m0.json", "message/s1/m1.json", "message/s1/m2.json",
                                 "part/m2/a.json", "part/m2/b.json", "project/p1.json",
                                 "session/p1/s1.json"));
}

TEST(FailureBundle, BuildFailures) {
  // The path is refused by its form alone, so it need not exist.
  base::Result<std::string> unsupported = BuildFailureBundle("/tmp/notes.txt");
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message(),
            "unsupported opencode legacy session path /tmp/notes.txt");

  TempDir dir;
  // The form of this path is valid, and a session-info path is listed whether or not it exists, so
  // the failure comes only when its bytes are read. It has to be a plain error, since a missing
  // file says nothing about malformed content and may be tried again.
  base::Result<std::string> missing =
      BuildFailureBundle(dir.path() + "/storage/session/p1/s1.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), StartsWith("read legacy OpenCode failure source: "));
  EXPECT_FALSE(IsMalformed(missing.error()));
}

// Two outcomes share Matched == false: a readable file of another kind gives an empty session list
// and no error, while an unreadable file gives an error.
TEST(FailureBundle, OtherFilesAreNotMatched) {
  TempDir dir;
  for (const char* content :
       {"", "not json", "[1]", R"({"format":"strovia_source_snapshot_v1"})",
        R"({"format":"strovia_t3_code_failure_bundle_v1","extra":true})", R"({"format":7})"}) {
    SCOPED_TRACE(content);
    FailureBundleParse got = ParseFailureBundleFile(dir.Write("f.json", content), {});
    EXPECT_FALSE(got.Matched);
    ASSERT_TRUE(got.Sessions.has_value()) << got.Sessions.error().message();
    EXPECT_TRUE(got.Sessions->empty());
  }
  FailureBundleParse unreadable = ParseFailureBundleFile(dir.path() + "/absent.json", {});
  EXPECT_FALSE(unreadable.Matched);
  ASSERT_FALSE(unreadable.Sessions.has_value());
  EXPECT_THAT(unreadable.Sessions.error().message(),
              StartsWith("open legacy OpenCode failure bundle: "));
}

// A bundle document with the given files ({relative path, content}) and
// raw text spliced in at the top and into every file element.
struct BundleSpec {
  // The defaults describe a bundle that is accepted, so a test changes only what it is about.
  std::string layout = "central_split_json";
  std::string sourceType = "opencode";
  std::string sessionID = "s1";
  std::string projectID = "p1";
  std::string originalPath = "/home/u/.local/share/opencode/storage/session/p1/s1.json";
  // The order matters to the cases below: they erase the first entry as the session-info file,
  // copy entry 1 as the duplicate, and expect an appended file to be reported as file 3, counting
  // from zero.
  std::vector<std::pair<std::string, std::string>> files = {
      {"session/p1/s1.json", R"({"title":"kept"})"},
      {"message/s1/m1.json", R"({"role":"user","text":"hi"})"},
      {"part/m1/a.json", R"({"type":"text","text":"from part"})"},
  };
  // Spliced in unquoted just before the closing brace, so a value must bring its own leading
  // comma; the same holds for fileExtra.
  std::string topExtra;
  std::string fileExtra;
  std::string data;  // replaces every file's base64 when set
  std::string after;
};

// Quotes and escapes the text, which the backslash case needs: its path must reach the decoder as
// valid JSON and fail on the path rule instead.
std::string JSONText(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

// Checks nothing, so it can produce broken documents. Source type, original path and layout go in
// unescaped and must not hold quotes or backslashes.
std::string Bundle(const BundleSpec& s) {
  std::string files;
  for (const auto& [rel, content] : s.files) {
    if (!files.empty()) files += ",";
    // Doubled braces are fmt's escape for a literal one. With no extras, the path part/m9/a.json
    // with content {} becomes {"relative_path":"part/m9/a.json","data":"e30="}.
    files += fmt::format(R"({{"relative_path":{},"data":"{}"{}}})", JSONText(rel),
                         s.data.empty() ? base::Base64Encode(content) : s.data, s.fileExtra);
  }
  return fmt::format(
             R"({{"format":"opencode_legacy_failure_bundle_v1","source_type":"{}","parser_version":"opencode-legacy-json-v1",)"
             R"("original_source_path":"{}","storage_layout":"{}","source_session_id":{},"source_project_id":{},)"
             R"("files":[{}]{}}})",
             s.sourceType, s.originalPath, s.layout, JSONText(s.sessionID), JSONText(s.projectID),
             files, s.topExtra) +
         s.after;
}

// Each case edits a fresh default spec, and its error is a fragment to be found in the message,
// not the whole message.
TEST(FailureBundle, RefusedBundles) {
  struct Case {
    std::string name;
    std::function<void(BundleSpec&)> edit;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"valid", [](BundleSpec&) {}, ""},
      {"extra member", [](BundleSpec& s) { s.topExtra = R"(,"note":1)"; }, "unknown field at byte"},
      {"extra file member", [](BundleSpec& s) { s.fileExtra = R"(,"mode":420)"; },
       "decode field \"files\""},
      {"bad base64", [](BundleSpec& s) { s.data = "!!"; }, "illegal base64 data at input byte 0"},
      {"second value", [](BundleSpec& s) { s.after = "\n{}"; },
       "source-native payload contains multiple JSON values"},
      {"trailing text", [](BundleSpec& s) { s.after = " ]"; },
       "decode trailing source-native payload: "},
      {"source type", [](BundleSpec& s) { s.sourceType = "claude_code"; },
       "bundle source type is not opencode"},
      {"layout", [](BundleSpec& s) { s.layout = "legacy"; },
       "unsupported storage layout \"legacy\""},
      {"session id blank", [](BundleSpec& s) { s.sessionID = "s1 "; }, "invalid session id"},
      {"session id colon", [](BundleSpec& s) { s.sessionID = "a:b"; }, "invalid session id"},
      {"session id slash", [](BundleSpec& s) { s.sessionID = "a/b"; }, "invalid session id"},
      {"project id", [](BundleSpec& s) { s.projectID = "."; }, "invalid project id"},
      {"no files", [](BundleSpec& s) { s.files.clear(); }, "failure bundle has no files"},
      {"absolute",
       [](BundleSpec& s) {
         s.files.push_back({"/etc/x.json", "{}"});
       },
       "file 3: absolute source path is not allowed"},
      {"leaving",
       [](BundleSpec& s) {
         s.files.push_back({"../../x.json", "{}"});
       },
       "file 3: source path traversal is not allowed"},
      {"doubled slash",
       [](BundleSpec& s) {
         // Cleaning would turn this into an ordinary message path, yet it is refused: paths must
         // already be in clean form.
         s.files.push_back({"message//s1/m2.json", "{}"});
       },
       "file 3: source path traversal is not allowed"},
      {"dot segment",
       [](BundleSpec& s) {
         s.files.push_back({"./message/s1/m2.json", "{}"});
       },
       "file 3: source path traversal is not allowed"},
      {"backslash",
       [](BundleSpec& s) {
         s.files.push_back({"message\\s1\\m2.json", "{}"});
       },
       "file 3: invalid relative path"},
      {"duplicate", [](BundleSpec& s) { s.files.push_back(s.files[1]); },
       "file 3 duplicates relative path"},
      {"other session",
       [](BundleSpec& s) {
         s.files.push_back({"message/s2/m1.json", "{}"});
       },
       "file 3 is outside the captured session"},
      {"not json name",
       [](BundleSpec& s) {
         // The name is nothing but the extension, which leaves no message id.
         s.files.push_back({"message/s1/.json", "{}"});
       },
       "file 3 is outside the captured session"},
      {"project file",
       [](BundleSpec& s) {
         s.files.push_back({"project/p1.json", R"({"worktree":"/w"})"});
       },
       ""},
      {"project file in project layout",
       [](BundleSpec& s) {
         s.layout = "project_split_json";
         // Replaces the list, so the offending entry is file 1 here. The project layout has no
         // project file, though the same path is accepted in the central one.
         s.files = {{"session/info/s1.json", "{}"}, {"project/p1.json", "{}"}};
       },
       "file 1 is outside the captured session"},
      {"project layout",
       [](BundleSpec& s) {
         s.layout = "project_split_json";
         s.files = {{"session/info/s1.json", "{}"},
                    {"session/message/s1/m.json", "{}"},
                    {"session/part/s1/m/p.json", R"({"type":"text","text":"x"})"}};
       },
       ""},
      {"no session-info file", [](BundleSpec& s) { s.files.erase(s.files.begin()); },
       "failure bundle is missing session-info file"},
      {"part without message",
       [](BundleSpec& s) {
         // A central part path carries no session id, so its form is acceptable; only the lookup
         // of message m9 among the bundled files ties it to the session.
         s.files.push_back({"part/m9/a.json", "{}"});
       },
       "part path references missing message \"m9\""},
  };
  TempDir dir;
  PrivateTmpdir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleSpec shape;
    c.edit(shape);
    std::string path = dir.Write("kept.json", Bundle(shape));
    FailureBundleParse got = ParseFailureBundleFile(path, {});
    EXPECT_TRUE(got.Matched);
    // Checked on each pass, so a directory left behind is reported under the case that caused it.
    EXPECT_THAT(tmp.Entries(), IsEmpty());
    if (c.error.empty()) {
      ASSERT_TRUE(got.Sessions.has_value()) << got.Sessions.error().message();
      EXPECT_EQ(got.Sessions->size(), 1u);
      continue;
    }
    ASSERT_FALSE(got.Sessions.has_value());
    EXPECT_THAT(got.Sessions.error().message(),
                StartsWith("parse legacy OpenCode failure bundle kept.json: "));
    EXPECT_THAT(got.Sessions.error().message(), HasSubstr(c.error));
    EXPECT_TRUE(IsMalformed(got.Sessions.error()));
  }
}

// Bundle checks do not look into the session's JSON, so the cut-off object gets as far as the
// inner parse. Its error comes back unchanged, naming s1.json and not b.json.
TEST(FailureBundle, BrokenSessionInsideFailsInTheReplayedParse) {
  TempDir dir;
  PrivateTmpdir tmp;
  BundleSpec shape;
  shape.files[0].second = "{\"title\":";
  FailureBundleParse got = ParseFailureBundleFile(dir.Write("b.json", Bundle(shape)), {});
  EXPECT_TRUE(got.Matched);
  ASSERT_FALSE(got.Sessions.has_value());
  EXPECT_THAT(got.Sessions.error().message(),
              StartsWith("parse opencode legacy session s1.json: "));
  EXPECT_TRUE(IsMalformed(got.Sessions.error()));
  // The replay directory was made, and is gone again.
  EXPECT_THAT(tmp.Entries(), IsEmpty());
}

TEST(FailureBundle, BlankOriginalPathNamesTheBundle) {
  TempDir dir;
  BundleSpec shape;
  // Blanks count as no path at all, so the bundle's own path takes its place in both RawPath and
  // source_path.
  shape.originalPath = "  ";
  std::string path = dir.Write("b.json", Bundle(shape));
  FailureBundleParse got = ParseFailureBundleFile(path, {});
  ASSERT_TRUE(got.Sessions.has_value()) << got.Sessions.error().message();
  ASSERT_EQ(got.Sessions->size(), 1u);
  const ParsedSession& parsed = (*got.Sessions)[0];
  EXPECT_EQ(parsed.RawPath, path);
  EXPECT_EQ(parsed.Session.Metadata.at("source_path"), path);
  EXPECT_EQ(parsed.Session.Title, "kept");
  // The message file also says "hi", but the text of its part file is what shows.
  EXPECT_THAT(RenderAll(parsed.Messages), ElementsAre("0 user opencode:s1:message:m1 | from part"));
}

}  // namespace
}  // namespace strovia::parsers::opencodelegacy
