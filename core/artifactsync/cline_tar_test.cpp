/*
 * Checks the tar archive that writeClineProjection builds for one task, and clineHistoryRecord,
 * which picks a task's record out of a history array. The tests lay out task files under the
 * fixture's directory, collect the archive in a StringSink and read it back with libarchive into
 * plain structs. They pin down which files become members, their order and numbering, the fixed
 * metadata, and byte-for-byte repeatability. Failures are covered too: a refusing sink, a missing
 * task, unusable history text.
 */
#include "core/artifactsync/cline_tar.h"

#include <archive.h>
#include <archive_entry.h>

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/artifactsync/planner_error.h"
#include "core/artifactsync/planner_testing.h"

namespace strovia::artifactsync::internal {
namespace {

using testing::StringSink;

// One archive entry, copied out of libarchive. Time and ids start at -1, so a value that was never
// filled in cannot pass for the 0 the tests expect.
struct Member {
  std::string name, content, uname, gname;
  int64_t mtime = -1, uid = -1, gid = -1;
  unsigned mode = 0;
  bool regular = false;
  friend bool operator==(const Member&, const Member&) = default;
};

// The tar read back with libarchive.
std::vector<Member> ReadTar(const std::string& bytes) {
  std::vector<Member> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  // Any result but ARCHIVE_OK ends the loop, the normal end and a damaged header alike, so damage
  // shows up as missing members in the caller's comparison.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Member m;
    m.name = archive_entry_pathname(e);
    m.mtime = archive_entry_mtime(e);
    m.uid = archive_entry_uid(e);
    m.gid = archive_entry_gid(e);
    // libarchive gives null for an absent owner name, which must not reach std::string; absent and
    // empty both read as "".
    m.uname = archive_entry_uname(e) ? archive_entry_uname(e) : "";
    m.gname = archive_entry_gname(e) ? archive_entry_gname(e) : "";
    m.mode = archive_entry_perm(e);
    m.regular = archive_entry_filetype(e) == AE_IFREG;
    std::string content(static_cast<size_t>(archive_entry_size(e)), '\0');
    if (!content.empty()) archive_read_data(a, content.data(), content.size());
    m.content = content;
    out.push_back(m);
  }
  archive_read_free(a);
  return out;
}

std::string Tar(const std::string& path) {
  StringSink sink;
  auto st = writeClineProjection(sink, path);
  // The streamed text is evaluated only when the expectation fails, so st.error() is not asked for
  // after a success.
  EXPECT_TRUE(st) << st.error().message();
  return sink.data;
}

std::vector<std::string> Names(const std::vector<Member>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.name);
  return out;
}

using ClineTarTest = testing::PlannerTest;

// The space after the comma matters: the archive must hold this text byte for byte, so parsing and
// printing it again with other spacing would fail the tests.
constexpr const char* kRecord = R"({"id":"1700", "task":"Add a README"})";

TEST_F(ClineTarTest, OlderLayoutTaskWithItsHistoryRecords) {
  const std::string data = dir_ + "/cline";
  const std::string task = data + "/tasks/1700";
  Write(task + "/api_conversation_history.json", "[1]");
  Write(task + "/ui_messages.json", "[2]");
  Write(task + "/task_metadata.json", "{}");
  Write(task + "/notes.md", "not a task file");
  // Histories two levels up (shared and plain) and one level up.
  Write(data + "/state/taskHistory.json", std::string(R"([{"id":"other"},)") + kRecord + "]");
  // The bare 7 and the numeric id 1700 are passed over; the record with the string id is the one
  // taken.
  Write(data + "/taskHistory.json", std::string("[7, {\"id\": 1700}, ") + kRecord + "]");
  // No entry here has the task's id, so this file yields no member and uses up no number: the task
  // files start at 0002.
  Write(data + "/tasks/taskHistory.json", R"([{"id":"someone else"}])");

  const std::vector<Member> members = ReadTar(Tar(task + "/api_conversation_history.json"));
  EXPECT_EQ(Names(members), (std::vector<std::string>{
                                "files/0000-taskHistory.json",  // <data>/state/taskHistory.json
                                "files/0001-taskHistory.json",  // <data>/taskHistory.json
                                "files/0002-api_conversation_history.json",
                                "files/0003-task_metadata.json",
                                "files/0004-ui_messages.json",
                            }));
  // An ASSERT, because the lines below index into the vector.
  ASSERT_EQ(members.size(), 5u);
  // A history member is a new one-element array around the matching record, ended by a line feed,
  // so other tasks' entries stay out.
  EXPECT_EQ(members[0].content, std::string("[") + kRecord + "]\n");
  EXPECT_EQ(members[1].content, std::string("[") + kRecord + "]\n");
  EXPECT_EQ(members[2].content, "[1]");
  for (const Member& m : members) {
    SCOPED_TRACE(m.name);
    EXPECT_TRUE(m.regular);
    EXPECT_EQ(m.mode, 0600u);
    EXPECT_EQ(m.mtime, 0);
    EXPECT_EQ(m.uid, 0);
    EXPECT_EQ(m.gid, 0);
    EXPECT_EQ(m.uname, "");
    EXPECT_EQ(m.gname, "");
  }
}

// Asked for Child, the archive takes Child's two files and the Parent.json named after the folder,
// but not Other's messages.
TEST_F(ClineTarTest, NewerLayoutKeepsTheCaseOfItsNames) {
  const std::string dir = dir_ + "/sessions/Parent";
  Write(dir + "/Child.messages.json", "[]");
  Write(dir + "/Child.json", "{}");
  Write(dir + "/Parent.json", "{}");
  Write(dir + "/Other.messages.json", "[]");
  EXPECT_EQ(Names(ReadTar(Tar(dir + "/Child.messages.json"))),
            (std::vector<std::string>{"files/0000-Child.json", "files/0001-Child.messages.json",
                                      "files/0002-Parent.json"}));
}

TEST_F(ClineTarTest, TheSameTaskAlwaysGivesTheSameBytes) {
  const std::string task = dir_ + "/tasks/1700";
  Write(task + "/api_conversation_history.json", "[1]");
  // A name too long for a ustar header takes a pax header, deterministic too.
  const std::string long_name = std::string(120, 'n') + ".json";
  Write(task + "/ui_messages.json", "[2]");
  Write(dir_ + "/tasks/taskHistory.json", std::string("[") + kRecord + "]");
  const std::string first = Tar(task + "/api_conversation_history.json");

  // Times, owners' view and the order files were written in do not matter.
  SetMtime(task + "/ui_messages.json", 1);
  SetMtime(task + "/api_conversation_history.json", 2000000000);
  EXPECT_EQ(Tar(task + "/api_conversation_history.json"), first);
  EXPECT_EQ(first.size() % 512, 0u) << "whole tar records";

  // A change of any member changes the bytes.
  Write(task + "/ui_messages.json", "[3]");
  // "[2]" and "[3]" are equally long, so the content itself must make the difference, not a size
  // in a header.
  EXPECT_NE(Tar(task + "/api_conversation_history.json"), first);

  // The member name comes to 11 + 125 + 14 = 150 characters, above the 100 a ustar name field
  // holds, which forces the pax header.
  const std::string other = dir_ + "/sdk/" + long_name.substr(0, 100);
  Write(other + "/" + long_name + ".messages.json", "[]");
  const std::string long_tar = Tar(other + "/" + long_name + ".messages.json");
  EXPECT_EQ(Tar(other + "/" + long_name + ".messages.json"), long_tar);
  // The pax header's own name carries nothing of this process.
  EXPECT_NE(long_tar.find("PaxHeader"), std::string::npos);
  // Both runs above share one process and would agree even with its pid in the name, so the pid is
  // looked for separately.
  EXPECT_EQ(long_tar.find("PaxHeader." + std::to_string(::getpid())), std::string::npos);
  EXPECT_EQ(Names(ReadTar(long_tar)),
            (std::vector<std::string>{"files/0000-" + long_name + ".messages.json"}));
}

TEST_F(ClineTarTest, HistoryRecords) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> record;  // nullopt: none found
    // Null expects success, "" expects a failure with whatever message, and other text must equal
    // the message.
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"found, exact text", R"([ {"id":"a"} , {"ID": "t",  "x": [1,2]} ])",
       R"({"ID": "t",  "x": [1,2]})"},
      {"elements that are not objects with a string id are passed over",
       R"([1, "t", {"id": 5}, {"id":"t"}])", R"({"id":"t"})"},
      {"not there", R"([{"id":"u"}])", std::nullopt},
      {"not an array", R"({"id":"t"})", std::nullopt, "cline task history is not an array"},
      {"malformed", R"([{"id":"t"})", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/history.json";
    Write(path, c.text);
    auto got = clineHistoryRecord(path, "t");
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      if (*c.error != '\0') {
        EXPECT_EQ(got.error().message(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Compares optionals: a readable history without the id is a success holding nullopt, not an
    // error.
    EXPECT_EQ(*got, c.record);
  }
}

TEST_F(ClineTarTest, TheSinksRefusalComesBackAsItWas) {
  const std::string task = dir_ + "/tasks/1700/api_conversation_history.json";
  Write(task, std::string(200000, 'x'));
  class Refusing final : public byteSink {
   public:
    // Fails on the first write; the test then needs this same error back from
    // writeClineProjection, not a general archive error in its place.
    base::Status Write(std::string_view) override { return base::Fail(errDiskPressure); }
  } refusing;
  auto st = writeClineProjection(refusing, task);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), errDiskPressure));

  StringSink sink;
  auto gone = writeClineProjection(sink, dir_ + "/tasks/none/api_conversation_history.json");
  EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace strovia::artifactsync::internal
