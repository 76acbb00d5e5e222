/*
 * Pins the snapshot format from both sides with one golden document: encoding the sample session
 * must produce it, and decoding it must give the session back. The remaining tests cover the three
 * outcomes of a read, which are a file that is no snapshot, a snapshot that is broken, and one
 * accepted with unusual spelling. Each decode test writes its input into its own temporary
 * directory, because the decoder takes a path.
 */
#include "core/parsers/snapshot.h"

#include <gtest/gtest.h>

#include "core/base/json/node.h"
#include "core/parsers/parsers_testing.h"

namespace strovia::parsers {
namespace {

using testing::TempDir;

// RawPath, ParseOffset and PartialTail get values that the envelope must not carry; the round trip
// later checks that decoding sets its own. Changing any other field here means changing kGolden
// too.
ParsedSession SampleSession() {
  ParsedSession p;
  p.RawPath = "/not/carried.db";
  p.ParserVersion = "conductor-sqlite-v1";
  p.ParseOffset = 1234;
  p.PartialTail = true;
  schema::Session& s = p.Session;
  s.ID = "conductor:s1";
  s.SourceType = "conductor";
  s.SourceSessionID = "s1";
  s.Title = "A <b> & c";
  s.Status = "active";
  // The half second shows up as "10:00:00.5Z" in the golden text, which proves that trailing zeros
  // of the fraction are dropped.
  s.StartedAt = base::Time::Unix(1767348000, 500000000);
  s.MessageCount = 1;
  s.Metadata = {{"parser_version", "conductor-sqlite-v1"}};
  schema::Message m;
  m.ID = "conductor:s1:message:0000";
  m.SessionID = s.ID;
  m.Role = "user";
  m.Text = "hi";
  // The same whole second at an offset of 7200 seconds, so it is written as 12:00:00+02:00 and not
  // converted to UTC.
  m.CreatedAt = base::Time::Unix(1767348000).WithOffset(7200);
  p.Messages.push_back(m);
  return p;
}

constexpr std::string_view kGolden = R"({
  "format": "strovia_source_snapshot_v1",
  "source_type": "conductor",
  "parser_version": "conductor-sqlite-v1",
  "canonical": {
    "session": {
      "ID": "conductor:s1",
      "SourceType": "conductor",
      "SourceSessionID": "s1",
      "AccountHint": "",
      "MachineID": "",
      "ProjectPath": "",
      "RepoRemote": "",
      "Branch": "",
      "Title": "A \u003cb\u003e \u0026 c",
      "Status": "active",
      "StartedAt": "2026-01-02T10:00:00.5Z",
      "UpdatedAt": "0001-01-01T00:00:00Z",
      "MessageCount": 1,
      "EventCount": 0,
      "ContentHash": "",
      "Metadata": {
        "parser_version": "conductor-sqlite-v1"
      }
    },
    "messages": [
      {
        "ID": "conductor:s1:message:0000",
        "SessionID": "conductor:s1",
        "Seq": 0,
        "Role": "user",
        "Text": "hi",
        "CreatedAt": "2026-01-02T12:00:00+02:00",
        "Metadata": null
      }
    ],
    "events": null
  },
  "source": {
    "z": 1,
    "a": [
      true,
      "\u003c\u0026\u003e"
    ],
    "e": {}
  }
}
)";

TEST(EncodeSourceSnapshot, GoldenBytes) {
  // The payload is deliberately uneven, with a space inside the empty object and a bare "<&>": the
  // golden text shows it re-indented and escaped.
  auto snap = EncodeSourceSnapshot(R"({"z":1, "a":[true,"<&>"],"e":{ }})", SampleSession());
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  EXPECT_EQ(snap->Data, kGolden);
  EXPECT_EQ(snap->Extension, ".json");
  EXPECT_EQ(snap->Codec, "application/json");
  EXPECT_EQ(snap->Format, "strovia_source_snapshot_v1");
  // A freshly built session and a second call must repeat the bytes, since snapshots are
  // content-hashed.
  auto again = EncodeSourceSnapshot(R"({"z":1, "a":[true,"<&>"],"e":{ }})", SampleSession());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Data, snap->Data);
}

TEST(EncodeSourceSnapshot, TypedPayloadAndErrors) {
  // The keys are set as b, then a, but expected as a, then b: a node map is written in sorted
  // order, unlike a raw payload, which keeps its own.
  json::Node rows = json::Node::Map();
  rows.Set("b", json::Node::Int(2));
  rows.Set("a", json::Node::String("x"));
  auto typed = EncodeSourceSnapshotOf(rows, SampleSession());
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  // The searched text runs to the final brace and newline, so it also pins "source" as the last
  // key.
  EXPECT_NE(typed->Data.find("\"source\": {\n    \"a\": \"x\",\n    \"b\": 2\n  }\n}\n"),
            std::string::npos)
      << typed->Data;

  // An object cut off after its key fails validation, before any record is written.
  auto bad_native = EncodeSourceSnapshot("{\"a\":", SampleSession());
  ASSERT_FALSE(bad_native.has_value());
  EXPECT_TRUE(bad_native.error().message().starts_with("encode source-native snapshot: "));

  // Year 10000 is one past the last year that can be written. The payload "{}" is valid, so the
  // failure can come from the records alone, and the prefix must differ from the one above.
  ParsedSession far = SampleSession();
  far.Session.UpdatedAt = base::Time::FromCivil({10000, 1, 1, 0, 0, 0, 0}, 0);
  auto bad_time = EncodeSourceSnapshot("{}", far);
  ASSERT_FALSE(bad_time.has_value());
  EXPECT_TRUE(bad_time.error().message().starts_with("encode source snapshot: "));
}

TEST(DecodeSourceSnapshotFile, RoundTrip) {
  TempDir dir;
  std::string path = dir.Write("snap.json", kGolden);
  auto got = DecodeSourceSnapshotFile(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->Found);
  const DecodedSourceSnapshot& d = got->Snapshot;
  EXPECT_EQ(d.SourceType, "conductor");
  EXPECT_EQ(d.ParserVersion, "conductor-sqlite-v1");
  EXPECT_EQ(d.Raw, kGolden);
  // The slice keeps the file's indentation, so inner lines start with four spaces and the closing
  // brace with two. The escapes also stay undecoded, in contrast to the title checked below.
  EXPECT_EQ(d.Source,
            "{\n    \"z\": 1,\n    \"a\": [\n      true,\n      \"\\u003c\\u0026\\u003e\"\n    ],\n"
            "    \"e\": {}\n  }");
  EXPECT_EQ(d.Parsed.RawPath, path);
  EXPECT_EQ(d.Parsed.ParserVersion, "conductor-sqlite-v1");
  // The offset is the length of the snapshot file, not the 1234 of the sample.
  EXPECT_EQ(d.Parsed.ParseOffset, static_cast<int64_t>(kGolden.size()));
  EXPECT_FALSE(d.Parsed.PartialTail);
  EXPECT_EQ(d.Parsed.SourceSnapshot, nullptr);
  EXPECT_EQ(d.Parsed.Session.ID, "conductor:s1");
  EXPECT_EQ(d.Parsed.Session.Title, "A <b> & c");
  EXPECT_EQ(d.Parsed.Session.StartedAt, base::Time::Unix(1767348000, 500000000));
  ASSERT_EQ(d.Parsed.Messages.size(), 1u);
  // Comparing instants would not notice a lost offset, so the offset is checked by itself.
  EXPECT_EQ(d.Parsed.Messages[0].CreatedAt.Offset(), 7200);
  EXPECT_TRUE(d.Parsed.Events.empty());

  // Re-encoding what was decoded gives the same bytes.
  auto again = EncodeSourceSnapshot(d.Source, d.Parsed);
  ASSERT_TRUE(again.has_value());
  // RawPath, ParseOffset and PartialTail now differ from the sample's, yet the bytes match because
  // none of them is written.
  EXPECT_EQ(again->Data, kGolden);
}

TEST(DecodeSourceSnapshotFile, NotASnapshot) {
  // The database case passes a length because a plain C string would end at the first zero byte;
  // 19 counts the 18 written characters and the literal's terminator. The truncated case does name
  // the right format, but the document does not parse, so it is treated like any foreign file.
  const std::pair<std::string, std::string> cases[] = {
      {"empty file", ""},
      {"other format", R"({"format":"strovia_opencode_failure_bundle_v1"})"},
      {"format not a text", R"({"format":1})"},
      {"list", R"([{"format":"strovia_source_snapshot_v1"}])"},
      {"database", std::string("SQLite format 3\0\x10\x00", 19)},
      {"truncated after the format key", R"({"format":"strovia_source_snapshot_v1","canonical":{)"},
  };
  TempDir dir;
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    auto got = DecodeSourceSnapshotFile(dir.Write("x.json", content));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_FALSE(got->Found);
  }
  auto missing = DecodeSourceSnapshotFile(dir.path() + "/missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("open source snapshot: open "));
  // A missing file must not count as malformed, so that a caller can tell an unreadable file from
  // a damaged one.
  EXPECT_FALSE(IsMalformed(missing.error()));
}

TEST(DecodeSourceSnapshotFile, BrokenSnapshots) {
  // The session is pasted in as raw JSON and the source type as string content; everything else
  // stays valid, so a case can fail through these two alone.
  auto envelope = [](std::string source_type, std::string session) {
    return R"({"format":"strovia_source_snapshot_v1","source_type":")" + source_type +
           R"(","parser_version":"v","canonical":{"session":)" + session + R"(},"source":null})";
  };
  struct Case {
    std::string name, content, error;
  };
  // The first two cases give just the prefix, as the rest is the decoder's wording. The others pin
  // the order of the checks: an empty source type is reported as a missing session, not as an
  // invalid type. "HERMES" passes the type check and fails only against the lower-case session
  // value.
  const Case cases[] = {
      {"canonical is a text",
       R"({"format":"strovia_source_snapshot_v1","source_type":"hermes","canonical":"x"})",
       "parse source snapshot s.json: "},
      {"bad session time", envelope("hermes", R"({"ID":"h:1","StartedAt":"yesterday"})"),
       "parse source snapshot s.json: "},
      {"blank session id", envelope("hermes", R"({"ID":"  "})"),
       "parse source snapshot s.json: missing canonical session"},
      {"no source type", envelope("", R"({"ID":"h:1"})"),
       "parse source snapshot s.json: missing canonical session"},
      {"unknown source type", envelope("nope", R"({"ID":"h:1"})"),
       "parse source snapshot s.json: invalid source type"},
      {"mismatched source type", envelope("conductor", R"({"ID":"h:1","SourceType":"hermes"})"),
       "parse source snapshot s.json: mismatched source type"},
      {"capitals against lower case", envelope("HERMES", R"({"ID":"h:1","SourceType":"hermes"})"),
       "parse source snapshot s.json: mismatched source type"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeSourceSnapshotFile(dir.Write("s.json", c.content));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    EXPECT_TRUE(IsMalformed(got.error()));
  }
}

// "FORMAT" and "id" are accepted for "format" and "ID", so keys match whatever their case. The
// session has no source type and must take the envelope's with its capitals kept.
TEST(DecodeSourceSnapshotFile, EmptyCanonicalSourceTypeTakesTheEnvelopes) {
  TempDir dir;
  std::string path = dir.Write(
      "s.json",
      R"({"FORMAT":"strovia_source_snapshot_v1","source_type":"HERMES","parser_version":"v",)"
      R"("canonical":{"session":{"id":"h:1"},"messages":null,"events":[]},"source":[1, 2]})");
  auto got = DecodeSourceSnapshotFile(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->Found);
  EXPECT_EQ(got->Snapshot.SourceType, "HERMES");
  EXPECT_EQ(got->Snapshot.Parsed.Session.SourceType, "HERMES");
  EXPECT_EQ(got->Snapshot.Parsed.Session.ID, "h:1");
  // The space after the comma survives: decoding copies the payload without laying it out again.
  EXPECT_EQ(got->Snapshot.Source, "[1, 2]");
}

}  // namespace
}  // namespace strovia::parsers
