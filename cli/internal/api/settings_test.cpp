/*
 * Drives the settings and local machine routes by request and checks the status and the decoded
 * reply, and in places the identity file or the label table left behind. The tests share the home
 * directory, data directory, store and server of the base fixture. They first lay out directories,
 * sources.json, imports and sessions, then send the request, because the replies are derived from
 * that state. The local machine tests build on the same fixture and cover how labels are chosen
 * and when an identity may come into being.
 */
#include "cli/internal/api/settings.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/internal/api/local_machines.h"
#include "cli/internal/api/source_routes_testing.h"
#include "core/machine/identity.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/daemon_health.h"

namespace strovia::api {

using apiserve::errorResponse;

namespace {

using testing::SourceRoutesTest;

class SettingsTest : public SourceRoutesTest {
 protected:
  // The result points into d.items, so d must outlive it. A missing path records a failure without
  // ending the test, which is why callers test the pointer before they use it.
  const sourceSettingDTO* Item(const sourceSettingsDTO& d, const std::string& path) {
    for (const sourceSettingDTO& i : d.items) {
      if (i.path == path) return &i;
    }
    ADD_FAILURE() << "no item at " << path;
    return nullptr;
  }
  // The per-source session counts depend on the source_path metadata, so a test places a session
  // under a root, or beside it, through this value.
  schema::Session SessionAt(const std::string& id, const std::string& type,
                            const std::string& source_path) {
    schema::Session s = Session(id, type);
    s.Metadata["source_path"] = source_path;
    return s;
  }
};

TEST_F(SettingsTest, WithoutSourcesFileShowsDefaultSourcesWithTheirState) {
  const std::string sessions = home_ + "/.codex/sessions";
  // Creating this directory, and not ~/.claude/projects, is what makes one default source exist
  // and the other report missing_path below.
  MakeDir(sessions);
  RecordImport("codex", sessions + "/2026/a.jsonl");

  auto res = Get("/api/settings/sources");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // Looks at the raw body because a decoded record could not tell an absent error key from an
  // empty string.
  EXPECT_EQ(res->body.find("\"error\""), std::string::npos);
  auto d = Decode<sourceSettingsDTO>(res);
  EXPECT_EQ(d.path, data_dir_ + "/sources.json");
  EXPECT_EQ(d.mode, "default");
  EXPECT_TRUE(d.valid);
  EXPECT_FALSE(d.editable);
  EXPECT_EQ(d.editStatus, "read_only");
  ASSERT_FALSE(d.items.empty());
  // Without a sources file the items are the available sources in the same order. The equal sizes
  // also keep available[i] in range in the loop.
  ASSERT_EQ(d.items.size(), d.available.size());
  for (size_t i = 0; i < d.items.size(); ++i) {
    EXPECT_EQ(d.items[i].id, d.available[i].id);
    EXPECT_EQ(d.items[i].name, d.available[i].name);
  }
  if (const sourceSettingDTO* codex = Item(d, sessions)) {
    EXPECT_EQ(codex->id, "codex:" + sessions);
    EXPECT_EQ(codex->name, "Codex");
    EXPECT_EQ(codex->status, "watching");
    EXPECT_EQ(codex->files, 1);
    EXPECT_EQ(codex->accountHint, "local");
  }
  if (const sourceSettingDTO* claude = Item(d, home_ + "/.claude/projects")) {
    EXPECT_EQ(claude->status, "missing_path");
    EXPECT_FALSE(claude->exists);
  }
}

TEST_F(SettingsTest, ConfiguredSourcesCarryStatusAndCountsUnderTheirRoot) {
  const std::string watched = home_ + "/.codex/sessions";
  const std::string ready = home_ + "/ready";
  MakeDir(watched);
  MakeDir(ready);
  // The four entries each take another path: "~" is expanded and the display name trimmed, an
  // absent display name falls back to the type's own, a disabled entry stays "disabled" although
  // its root is missing, and an enabled one with a missing root becomes "missing_path".
  WriteText(data_dir_ + "/sources.json", R"({"sources":[
    {"source_type":"codex","root_path":"~/.codex/sessions","display_name":"  Work  "},
    {"source_type":"claude_code","root_path":")" +
                                             ready + R"("},
    {"source_type":"cline","root_path":"/nonexistent/off","enabled":false},
    {"source_type":"pi","root_path":"/nonexistent/on","enabled":true,"machine_id":"m1"}]})");
  // Two files count for the first source: the plain path and the one with a doubled slash. The
  // sessions-old path shares the text prefix but is not below the root, and the claude_code import
  // has another type.
  RecordImport("codex", watched + "/2026/a.jsonl");
  RecordImport("codex", watched + "//x.jsonl");
  RecordImport("codex", home_ + "/.codex/sessions-old/a.jsonl");
  RecordImport("claude_code", watched + "/b.jsonl");  // another type
  // Two sessions count as well: s1 lies below the root and s2 names the root itself once its
  // blanks are trimmed. s3 sits in the sibling directory and s4 has another type.
  Import(SessionAt("s1", "codex", watched + "/2026/a.jsonl"));
  Import(SessionAt("s2", "codex", "  " + watched + " "));
  Import(SessionAt("s3", "codex", home_ + "/.codex/sessions-old/a.jsonl"));
  Import(SessionAt("s4", "pi", watched + "/a.jsonl"));

  auto res = Get("/api/settings/sources");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto d = Decode<sourceSettingsDTO>(res);
  EXPECT_EQ(d.mode, "configured");
  // The enabled pi entry's root is missing, so the file does not validate.
  EXPECT_FALSE(d.valid);
  EXPECT_FALSE(d.error.empty());
  // Must stop the test on a mismatch, since the loop and the checks after it index items up to 3.
  ASSERT_EQ(d.items.size(), 4u);

  struct Want {
    std::string path, name, status;
    bool enabled, exists;
    int64_t files, sessions;
  };
  // Rows follow the order of the entries in sources.json. The existing root with imports is
  // "watching", while the existing one without is "ready".
  const Want want[] = {
      {watched, "Work", "watching", true, true, 2, 2},
      {ready, "Claude Code", "ready", true, true, 0, 0},
      {"/nonexistent/off", "Cline", "disabled", false, false, 0, 0},
      {"/nonexistent/on", "Pi", "missing_path", true, false, 0, 0},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(d.items[i].path, want[i].path);
    EXPECT_EQ(d.items[i].name, want[i].name);
    EXPECT_EQ(d.items[i].status, want[i].status);
    EXPECT_EQ(d.items[i].enabled, want[i].enabled);
    EXPECT_EQ(d.items[i].exists, want[i].exists);
    EXPECT_EQ(d.items[i].files, want[i].files);
    EXPECT_EQ(d.items[i].sessions, want[i].sessions);
  }
  EXPECT_EQ(d.items[0].id, "codex:" + watched);
  EXPECT_EQ(d.items[3].machineId, "m1");
}

TEST_F(SettingsTest, UnparsableSourcesFileIsReportedNotFailed) {
  // A file that can be read but not parsed is described inside a 200 reply. The next test covers
  // the other case, where reading itself fails and the request becomes a 500.
  WriteText(data_dir_ + "/sources.json", "this is not json");
  auto res = Get("/api/settings/sources");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto d = Decode<sourceSettingsDTO>(res);
  EXPECT_EQ(d.mode, "invalid");
  EXPECT_FALSE(d.valid);
  EXPECT_TRUE(d.error.starts_with("parse sources config: ")) << d.error;
  EXPECT_TRUE(d.items.empty());
  // The available sources do not come from the broken file, so they are still listed while the
  // items are empty.
  EXPECT_FALSE(d.available.empty());
}

TEST_F(SettingsTest, UnreadableSourcesFileFailsTheSnapshot) {
  MakeDir(data_dir_ + "/sources.json");  // a directory cannot be read as a file
  auto res = Get("/api/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(Decode<errorResponse>(res).error.starts_with("read sources config: "));
}

TEST_F(SettingsTest, SettingsCreateTheMachineIdentity) {
  auto res = Get("/api/settings");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto d = Decode<settingsResponse>(res);
  // The test made no identity beforehand, so the one read back here was written by the request,
  // and the reply must show that stored identity.
  auto identity = machine::Load(machine::Path(data_dir_));
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(d.device.id, identity->ID);
  EXPECT_EQ(d.device.name, identity->Label);
  EXPECT_EQ(d.sources.mode, "default");
}

TEST_F(SettingsTest, RenameDevice) {
  struct Case {
    std::string body;
    int status;
    std::string error;  // "" on success
  };
  std::string euros;
  for (int i = 0; i < 50; ++i) euros += "\xe2\x82\xac";  // 50 characters, 150 bytes
  // The successful row has to stay last: the refused rows check that no identity file exists, and
  // the success creates one. The first row is one byte over the limit, and the last has exactly
  // 120 bytes after trimming.
  const Case cases[] = {
      {R"({"name":")" + std::string(121, 'a') + R"("})", 400,
       "device name must be 120 characters or fewer"},
      {R"({"name":")" + euros + R"("})", 400, "device name must be 120 characters or fewer"},
      {R"({"name":"   "})", 400, "device name is required"},
      {R"({"name":"x","color":"red"})", 400, "invalid device name request"},
      {"", 400, "invalid device name request"},
      {R"({"name":)", 400, "invalid device name request"},
      {R"({"name":"  )" + std::string(120, 'b') + R"(  "})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    auto res = PostJSON("/api/settings/device", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (!c.error.empty()) {
      EXPECT_EQ(Decode<errorResponse>(res).error, c.error);
      // A refused name must leave no identity behind, so validation has to happen before the
      // rename.
      EXPECT_FALSE(std::filesystem::exists(machine::Path(data_dir_)));
      continue;
    }
    auto d = Decode<deviceSettingsDTO>(res);
    EXPECT_EQ(d.name, std::string(120, 'b'));
    auto identity = machine::Load(machine::Path(data_dir_));
    ASSERT_TRUE(identity) << identity.error().message();
    EXPECT_EQ(identity->Label, d.name);
    EXPECT_EQ(identity->ID, d.id);
  }
}

TEST_F(SettingsTest, RoutesThatReadTheArchiveNeedAStore) {
  // Cleared before the first request, so that each route meets a server without a store.
  server_.Store = nullptr;
  for (const char* path : {"/api/settings", "/api/settings/sources", "/api/local-machines"}) {
    SCOPED_TRACE(path);
    auto res = Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(Decode<errorResponse>(res).error, "store is required");
  }
}

class LocalMachinesTest : public SettingsTest {
 protected:
  // The machine id on the session is what makes a machine appear in the directory with a session
  // count.
  void ImportOn(const std::string& id, const std::string& machine_id) {
    schema::Session s = Session(id);
    s.MachineID = machine_id;
    Import(s);
  }
};

// Unlike the settings routes, this GET must not create an identity: the current id stays empty and
// the file absent. With no label known for machine_b, its id serves as the label.
TEST_F(LocalMachinesTest, WithoutIdentityNothingIsCreatedOrRemembered) {
  ImportOn("s1", "machine_b");
  auto res = Get("/api/local-machines");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto d = Decode<localMachineDirectory>(res);
  EXPECT_EQ(d.currentMachineId, "");
  ASSERT_EQ(d.machines.size(), 1u);
  EXPECT_EQ(d.machines[0].ID, "machine_b");
  EXPECT_EQ(d.machines[0].Label, "machine_b");
  EXPECT_EQ(d.machines[0].SessionCount, 1);
  EXPECT_FALSE(std::filesystem::exists(machine::Path(data_dir_)));
}

TEST_F(LocalMachinesTest, EmptyArchiveListsNoMachines) {
  auto res = Get("/api/local-machines");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // The raw text is compared because an empty list and a null would look alike after decoding.
  EXPECT_NE(res->body.find("\"machines\":[]"), std::string::npos) << res->body;
}

TEST_F(LocalMachinesTest, PostedNamesAndThisMachinesNameAreRemembered) {
  // Gives this machine an identity with a known label first, so that its id can be used in the
  // sessions and the posted body.
  auto self = machine::Rename(data_dir_, "my laptop");
  ASSERT_TRUE(self) << self.error().message();
  ImportOn("s1", "machine_a");
  ImportOn("s2", "machine_b");
  ImportOn("s3", self->ID);

  auto res = PostJSON("/api/local-machines", R"({"machines":[
      {"id":"machine_a","label":"desk"},
      {"id":"machine_b","label":"   "},
      {"id":")" + self->ID + R"(","label":"stale name"}]})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto d = Decode<localMachineDirectory>(res);
  EXPECT_EQ(d.currentMachineId, self->ID);
  std::map<std::string, std::string> labels;
  // Going through a map makes the checks independent of the listing order. A machine missing from
  // the reply yields an empty label and fails its check.
  for (const auto& m : d.machines) labels[m.ID] = m.Label;
  EXPECT_EQ(labels["machine_a"], "desk");
  EXPECT_EQ(labels["machine_b"], "machine_b");  // the blank label was skipped
  EXPECT_EQ(labels[self->ID], "my laptop");     // this machine's own name wins
}

TEST_F(LocalMachinesTest, RefusesBadDirectories) {
  std::string many = R"({"machines":[)";
  // The "<=" produces kMaxPostedMachines + 1 entries, one over the limit. Their ids differ, so the
  // number of entries is the one thing wrong with this body.
  for (size_t i = 0; i <= kMaxPostedMachines; ++i) {
    if (i > 0) many += ",";
    many += R"({"id":"m)" + std::to_string(i) + R"(","label":"x"})";
  }
  many += "]}";
  // Besides the oversized list, the bodies have an unknown key, an object where the array belongs,
  // and nothing at all.
  for (const std::string& body :
       {many, std::string(R"({"machines":[{"id":"a","label":"b","color":1}]})"),
        std::string(R"({"machines":{}})"), std::string("")}) {
    auto res = PostJSON("/api/local-machines", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body.substr(0, 60);
    EXPECT_EQ(Decode<errorResponse>(res).error, "invalid machine directory");
  }
  // A refused body must store none of its entries, so both the machine listing and the label table
  // are checked once all the requests are done.
  auto machines = sqlite::LocalMachines(*store_);
  ASSERT_TRUE(machines);
  EXPECT_TRUE(machines->empty());
  EXPECT_EQ(sqlite::testing::QueryText(*store_, "SELECT COUNT(*) FROM archive_machine_labels"),
            "0");
}

}  // namespace
}  // namespace strovia::api
