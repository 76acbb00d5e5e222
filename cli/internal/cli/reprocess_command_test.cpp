/*
 * Checks the reprocess command at two levels. The command tests run its handler on a real archive
 * in a temporary directory and compare exit status and printed text, then mostly reopen the store
 * to see what the run left behind. The target tests fill an archive row by row and call
 * reprocessTargets directly, so they can set up combinations of artifacts, import states and
 * failures without parsing a transcript. Small generated Codex rollouts are the input wherever a
 * file is really imported.
 */
#include "cli/internal/cli/reprocess_command.h"

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/cli/import_command.h"
#include "cli/internal/clibase/cli_testing.h"
#include "core/base/files.h"
#include "core/base/lock.h"
#include "core/sharepreview/sharepreview.h"
#include "core/sharepreview/sharepreview_testing.h"
#include "core/store/search/search.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/artifacts.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import.h"
#include "core/store/tables/import_state.h"
#include "core/store/tables/redaction_review.h"
#include "tests/support/command.h"

namespace strovia::cli {
namespace {

using clibase::testing::ScopedEnv;
using clibase::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::StartsWith;

using Outcome = testsupport::Captured;

// Turns the handler's Status into an exit status inside the capture. ExitStatus gets the same err
// stream, so a message it prints for a returned error is captured together with what the handler
// wrote itself.
Outcome RunCommand(base::Status (*handler)(const Args&, std::ostream&, std::ostream&),
                   const Args& args) {
  return testsupport::RunCaptured([&](std::ostream& out, std::ostream& err) {
    return clibase::ExitStatus(handler(args, out, err), err);
  });
}

// Builds a rollout of three JSON lines: the session header, one user message and one assistant
// message. Doubled braces are fmt escapes, so `id` is the only value filled in; a new literal
// brace has to be doubled too.
std::string ReprocessCodexRollout(const std::string& id) {
  return fmt::format(
      R"({{"timestamp":"2026-01-05T10:00:00.000Z","type":"session_meta","payload":{{"id":"{0}","timestamp":"2026-01-05T10:00:00.000Z","cwd":"/home/dev/shop","originator":"codex_cli_rs","cli_version":"0.50.0"}}}})"
      "\n"
      R"({{"timestamp":"2026-01-05T10:00:01.000Z","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"why does the cache miss"}}]}}}})"
      "\n"
      R"({{"timestamp":"2026-01-05T10:00:02.000Z","type":"response_item","payload":{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"the key includes the time"}}]}}}})"
      "\n",
      id);
}

// Gives null after recording the test failure when the store does not open. gtest evaluates the
// streamed message only when the check fails, so error() is not reached on a store that opened.
std::unique_ptr<sqlite::Store> OpenReprocessArchive(const std::string& path) {
  auto store = sqlite::Store::Open(path);
  EXPECT_TRUE(store) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

class ReprocessCommandTest : public ::testing::Test {
 protected:
  ScopedEnv embedder_{"STROVIA_EMBEDDER", std::nullopt};
  TempDir tmp_;
  // Initialized from tmp_, so it must stay declared after it. The directory is not created here,
  // and SourceMustNameASourceType relies on that.
  const std::string data_ = tmp_ / "data";
};

// Each case gets past flag parsing and fails in ParseSourceType, which gives usage status 2. The
// source is trimmed first, so two blanks and an absent flag both report the empty name "".
TEST_F(ReprocessCommandTest, SourceMustNameASourceType) {
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"--source", "gemini"}, "reprocess failed: unknown source type \"gemini\"\n"},
      {{"--source", "  "}, "reprocess failed: unknown source type \"\"\n"},
      {{}, "reprocess failed: unknown source type \"\"\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    c.args.insert(c.args.end(), {"--data-dir", data_});
    Outcome got = RunCommand(runReprocess, c.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  // `import` takes this flag but `reprocess` does not define it. parseFlags has already printed
  // the error and the usage text, so the handler returns only a Reported status.
  Outcome bad = RunCommand(runReprocess, {"--preserve-raw"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err,
              StartsWith("flag provided but not defined: -preserve-raw\nUsage of reprocess:\n"));
  // The source type is checked before the store is opened, so a refused command must not leave a
  // new data directory behind.
  EXPECT_FALSE(*base::Exists(data_));
}

TEST_F(ReprocessCommandTest, NothingToReprocess) {
  // "import" is a source type although `import` does not accept it.
  for (const char* source : {" Codex ", "import"}) {
    // No archive exists before the first run, and that is not an error: the command opens a new
    // one and finds nothing. This early exit needs both an empty target list and no session
    // without chunks.
    Outcome got = RunCommand(runReprocess, {"--source", source, "--data-dir", data_});
    EXPECT_EQ(got.status, 0) << got.err;
    // The output names the canonical type, so " Codex " with its blanks and capital is printed as
    // "codex".
    EXPECT_EQ(got.out, fmt::format("reprocess {}: no preserved raw sources found\n",
                                   std::string(source) == "import" ? "import" : "codex"));
  }
}

// A session that an interrupted write left with its messages but no chunks
// (and with no source left to parse) gets its chunks cut from its messages.
TEST_F(ReprocessCommandTest, ASessionWithoutChunksGetsThemFromItsMessages) {
  {
    auto store = OpenReprocessArchive(data_ + "/strovia.db");
    ASSERT_TRUE(store);
    // Holds a session and its messages but no chunks, which is the state the rebuild step looks
    // for. No artifact, import state or failure is added, so reprocessTargets has nothing to
    // return.
    sqlite::SessionImport in;
    in.Session.ID = "codex:lost";
    in.Session.SourceType = "codex";
    in.Session.SourceSessionID = "lost";
    in.Session.Status = "active";
    in.Session.MessageCount = 2;
    for (int i = 0; i < 2; ++i) {
      schema::Message& m = in.Messages.emplace_back();
      // The sequence number is padded to four digits, so the two IDs end in 0000 and 0001.
      m.ID = fmt::format("codex:lost:message:{:04d}", i);
      m.SessionID = "codex:lost";
      m.Seq = i;
      m.Role = i ? "assistant" : "user";
      m.Text = i ? "the key includes the time" : "why does the cache miss";
    }
    ASSERT_TRUE(sqlite::ImportSession(*store, in));
  }
  Outcome got = RunCommand(runReprocess, {"--source", "codex", "--data-dir", data_});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  auto store = OpenReprocessArchive(data_ + "/strovia.db");
  ASSERT_TRUE(store);
  auto chunks = sqlite::ListChunks(*store, "codex:lost", 100);
  ASSERT_TRUE(chunks);
  ASSERT_FALSE(chunks->empty());
  // With no targets there is no "reprocessed" line, and succeeded=1 counts the rebuilt session.
  // The chunk count is taken from the store, so the test does not depend on how the messages are
  // cut.
  EXPECT_EQ(got.out, fmt::format("rebuilt chunks of session codex:lost: chunks={}\n"
                                 "reprocess codex complete: succeeded=1 failed=0\n",
                                 chunks->size()));
  // Rows in the chunk table are not enough: the rebuilt chunks must also be found by search.
  // "cache" occurs in the first message.
  auto found = sqlite::SearchChunks(*store, "cache", 10);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_FALSE(found->empty());

  // Nothing is left to rebuild.
  got = RunCommand(runReprocess, {"--source", "codex", "--data-dir", data_});
  // The session has chunks now, so the command takes its early exit and prints no summary line.
  EXPECT_EQ(got.out, "reprocess codex: no preserved raw sources found\n");
}

TEST_F(ReprocessCommandTest, AnArchiveHeldExclusivelyCannotBeOpened) {
  // The lock file lies beside the data directory, its name being the directory's path plus a
  // suffix. `deletion` must live until the command has run, since it holds the lock.
  auto deletion = base::FileLock::TryExclusive(data_ + ".lifecycle.lock");
  ASSERT_TRUE(deletion) << deletion.error().message();
  Outcome got = RunCommand(runReprocess, {"--source", "codex", "--data-dir", data_});
  // An archive that cannot be opened is an ordinary failure with status 1; status 2 is kept for
  // usage errors.
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err,
            "reprocess failed: open local store: archive is in use by another Strovia process\n");
}

TEST_F(ReprocessCommandTest, ADeletedTranscriptComesBackFromItsRawCopy) {
  const std::string file = tmp_ / "rollout.jsonl";
  ASSERT_TRUE(base::WriteFile(file, ReprocessCodexRollout("0195-cc")));
  // The account hint is given only here. The reprocess runs below have no such flag, so the check
  // at the end shows that it came from the stored session.
  Outcome imported = RunCommand(runImport, {"--source", "codex", "--path", file, "--data-dir",
                                            data_, "--preserve-raw", "--account-hint", "work"});
  ASSERT_EQ(imported.status, 0) << imported.err;

  std::string session_id, blob;
  size_t messages = 0, chunks = 0;
  {
    auto store = OpenReprocessArchive(data_ + "/strovia.db");
    auto sessions = store->ListSessions();
    ASSERT_TRUE(sessions && sessions->size() == 1u);
    session_id = sessions->front().ID;
    auto artifacts = sqlite::ListArtifacts(*store, session_id);
    ASSERT_TRUE(artifacts && artifacts->size() == 1u);
    blob = artifacts->front().LocalPath;
    // The counts of the first import are the baseline: reading the same content again, from the
    // file or from the blob, must report the same numbers.
    messages = store->ListMessages(session_id)->size();
    chunks = sqlite::ListChunks(*store, session_id, 1000)->size();
  }
  ASSERT_THAT(blob, StartsWith(data_ + "/blobs/"));

  // While the transcript exists it is the one imported, once, although both
  // the artifact and the import state name it.
  Outcome present = RunCommand(runReprocess, {"--source", "codex", "--data-dir", data_});
  EXPECT_EQ(present.status, 0) << present.err;
  // The parser version is written out, so this line has to change whenever the Codex parser's
  // version does.
  const std::string counts = fmt::format("parser=codex-v7 messages={} chunks={}", messages, chunks);
  EXPECT_EQ(present.out, fmt::format("reprocessed {} session={} {}\n"
                                     "reprocess codex complete: succeeded=1 failed=0\n",
                                     file, session_id, counts));

  // With the file gone, its import state is skipped and the artifact falls back to its blob path.
  // That target also carries the session's IDs, which the blob's name could not supply.
  ASSERT_TRUE(base::Remove(file));
  Outcome gone = RunCommand(runReprocess, {"--source", "codex", "--data-dir", data_});
  EXPECT_EQ(gone.status, 0) << gone.err;
  // The copy is named after the session's key, not after the agent's file;
  // the import still refreshes the same session instead of adding another.
  EXPECT_EQ(gone.out, fmt::format("reprocessed {} session={} {}\n"
                                  "reprocess codex complete: succeeded=1 failed=0\n",
                                  blob, session_id, counts));
  auto store = OpenReprocessArchive(data_ + "/strovia.db");
  auto sessions = store->ListSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  // takeSessionAttributes copies the hint from the stored session into the import options, so a
  // rebuild from the blob does not lose it.
  EXPECT_EQ(sessions->front().AccountHint, "work");
}

TEST_F(ReprocessCommandTest, AFailingSourceDoesNotStopTheOthers) {
  const std::string dir = tmp_ / "sessions";
  ASSERT_TRUE(base::MkdirAll(dir));
  ASSERT_TRUE(base::WriteFile(dir + "/a-bad.jsonl", "not json\n"));
  ASSERT_TRUE(base::WriteFile(dir + "/b-good.jsonl", ReprocessCodexRollout("0195-dd")));
  Outcome imported =
      RunCommand(runImport, {"--source", "codex", "--path", dir, "--data-dir", data_});
  // The bad file makes the import fail as a whole, yet the good one beside it must have been
  // stored for the next step to find it.
  ASSERT_EQ(imported.status, 1);

  Outcome got = RunCommand(runReprocess, {"--source", "codex", "--data-dir", data_});
  EXPECT_EQ(got.status, 1);
  EXPECT_THAT(got.err, StartsWith("reprocess failed: " + dir + "/a-bad.jsonl: "));
  // One line for one failing source: the handler prints the error itself and returns Reported, so
  // ExitStatus must not add a second message.
  EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1);
  EXPECT_THAT(got.out, StartsWith("reprocessed " + dir + "/b-good.jsonl session="));
  EXPECT_THAT(got.out, ::testing::EndsWith("\nreprocess codex complete: succeeded=1 failed=1\n"));
}

// A rollout whose three user messages each hold a key.
std::string ReprocessRolloutWithKeys(const std::string& id, int messages = 3) {
  std::string out = fmt::format(
      R"({{"timestamp":"2026-01-05T10:00:00.000Z","type":"session_meta","payload":{{"id":"{0}","timestamp":"2026-01-05T10:00:00.000Z","cwd":"/home/dev/shop","originator":"codex_cli_rs","cli_version":"0.50.0"}}}})"
      "\n",
      id);
  // The number goes into the text and into the last digit of the seconds, so `messages` must stay
  // below 10 to keep the timestamps valid. A longer rollout with the same id begins with exactly
  // the messages of a shorter one, so it reads as a later copy of the same session.
  for (int i = 1; i <= messages; ++i) {
    out += fmt::format(
        R"({{"timestamp":"2026-01-05T10:00:0{0}.000Z","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"deploy {0} with {1} now"}}]}}}})"
        "\n",
        i, sharepreview::testing::kAWSKey);
  }
  return out;
}

// The user's word on a secret belongs to the secret: a reprocess, which
// rebuilds the session's rows from its raw copy, and a second copy of the
// session merged in keep every finding and its status.
TEST_F(ReprocessCommandTest, AcknowledgementsOutliveARebuildOfTheRows) {
  const std::string file = tmp_ / "one/rollout.jsonl";
  ASSERT_TRUE(base::MkdirAll(tmp_ / "one"));
  ASSERT_TRUE(base::WriteFile(file, ReprocessRolloutWithKeys("0195-ack")));
  Outcome imported = RunCommand(
      runImport, {"--source", "codex", "--path", file, "--data-dir", data_, "--preserve-raw"});
  ASSERT_EQ(imported.status, 0) << imported.err;

  std::string session_id;
  // Lists each finding as its ID and status, sorted so that the store's order does not matter.
  // Comparing two such lists therefore also checks that the IDs stayed the same. session_id is
  // captured by reference because it is filled in only after this point.
  auto statuses = [&]() {
    auto store = OpenReprocessArchive(data_ + "/strovia.db");
    auto found = sqlite::ListRedactionFindingsForSession(*store, session_id);
    EXPECT_TRUE(found) << found.error().message();
    std::vector<std::string> out;
    for (const sqlite::RedactionReview& f : found.value_or(std::vector<sqlite::RedactionReview>{}))
      out.push_back(f.ID + " " + f.Status);
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    auto store = OpenReprocessArchive(data_ + "/strovia.db");
    auto sessions = store->ListSessions();
    ASSERT_TRUE(sessions && sessions->size() == 1u);
    session_id = sessions->front().ID;
    sharepreview::PreviewOptions options;
    options.SessionID = session_id;
    // The findings are read after a preview of the session has run. Three are expected, one for
    // each message, although all the messages hold the same key.
    ASSERT_TRUE(sharepreview::Preview(base::Context::Background(), store.get(), options));
    auto found = sqlite::ListRedactionFindingsForSession(*store, session_id);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 3u);
    // One finding is left as it was, so the later comparisons would notice a rebuild that resets
    // every status as well as one that acknowledges them all.
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(sqlite::UpdateRedactionStatus(*store, (*found)[i].ID, "acked"));
    }
  }
  const std::vector<std::string> before = statuses();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(std::count_if(before.begin(), before.end(),
                          [](const std::string& s) { return s.ends_with(" acked"); }),
            2);

  Outcome reprocessed = RunCommand(runReprocess, {"--source", "codex", "--data-dir", data_});
  ASSERT_EQ(reprocessed.status, 0) << reprocessed.err;
  EXPECT_EQ(statuses(), before) << "after reprocess";

  // A copy of the session in another folder, one message longer.
  ASSERT_TRUE(base::MkdirAll(tmp_ / "two"));
  // The same session id in another folder makes this a second copy of the stored session, not a
  // new session.
  ASSERT_TRUE(base::WriteFile(tmp_ / "two/rollout.jsonl", ReprocessRolloutWithKeys("0195-ack", 4)));
  Outcome merged = RunCommand(
      runImport, {"--source", "codex", "--path", tmp_ / "two/rollout.jsonl", "--data-dir", data_});
  ASSERT_EQ(merged.status, 0) << merged.err;
  // The fourth message holds the key too, but no preview runs after the merge, and the expected
  // list is still the three earlier findings.
  EXPECT_EQ(statuses(), before) << "after a second copy merged";
}

// An archive assembled by hand, so that every source of targets can be set
// up exactly.
class ReprocessTargetsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use store_ without
  // checking it again.
  void SetUp() override {
    store_ = OpenReprocessArchive(tmp_ / "strovia.db");
    ASSERT_NE(store_, nullptr);
  }

  // The content does not matter: reprocessTargets asks only whether a path exists and never parses
  // the file. Folders in `name` must already exist.
  std::string File(const std::string& name) {
    const std::string path = tmp_ / name;
    EXPECT_TRUE(base::WriteFile(path, "x"));
    return path;
  }

  // Every attribute is derived from `account`: "artifact" gives "machine_artifact", "/p/artifact"
  // and so on, so an expected target shows which session its attributes came from. The ID and the
  // source session ID are equal.
  void AddSession(const std::string& id, const std::string& account) {
    sqlite::SessionImport import;
    schema::Session& s = import.Session;
    s.ID = id;
    s.SourceType = "codex";
    s.SourceSessionID = id;
    s.AccountHint = account;
    s.MachineID = "machine_" + account;
    s.ProjectPath = "/p/" + account;
    s.RepoRemote = "git@r/" + account;
    s.Branch = "b-" + account;
    s.Status = "active";
    auto st = sqlite::ImportSession(*store_, import);
    ASSERT_TRUE(st) << st.error().message();
  }

  // The session must be added first, because reprocessTargets fails when it cannot read an
  // artifact's session. The artifact ID is built from the session alone, so a second call for one
  // session reuses the same ID.
  void AddRawArtifact(const std::string& session, const std::string& source_path,
                      const std::string& local_path) {
    schema::Artifact a;
    a.ID = session + ":artifact:raw-source";
    a.SessionID = session;
    a.ContentHash = "sha256:00";
    a.LocalPath = local_path;
    a.Metadata = {{"kind", "raw_source"}, {"source_path", source_path}};
    auto st = sqlite::UpsertArtifacts(*store_, {a});
    ASSERT_TRUE(st) << st.error().message();
  }

  // Members are destroyed in reverse order, so the store closes before the directory that holds
  // its database goes. Keep tmp_ first.
  TempDir tmp_;
  std::unique_ptr<sqlite::Store> store_;
};

TEST_F(ReprocessTargetsTest, ArtifactsThenStatesThenFailuresEachPathOnce) {
  const std::string shared = File("shared.jsonl");
  const std::string state_only = File("state-only.jsonl");
  const std::string failed = File("failed.jsonl");
  const std::string missing = tmp_ / "missing.jsonl";
  const std::string blob = tmp_ / "blobs/kept.jsonl";  // need not exist

  AddSession("s-art", "artifact");
  AddSession("s-state", "state");
  AddSession("s-gone-source", "gone");
  // The blanks around the path must be trimmed before the file is looked for. Only then does it
  // exist, and only then does it match the same path in the import states below.
  AddRawArtifact("s-art", " " + shared + " ", tmp_ / "blobs/s-art.jsonl");
  // The agent's file is missing, so the target takes the blob path and the session's IDs. Whether
  // the blob exists is not checked at this stage; a missing one would show up only on import.
  AddRawArtifact("s-gone-source", missing, blob);
  for (const auto& [type, path, session] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"codex", shared, "s-state"},              // already an artifact's path
           {"codex", state_only, "s-unknown"},        // session gone: no attributes
           {"codex", missing, "s-state"},             // file gone: skipped
           {"claude_code", File("other.jsonl"), ""},  // another source type
       }) {
    sqlite::ImportState state;
    state.SourceType = type;
    state.SourcePath = path;
    state.Watermark = "1:1";
    state.SessionID = session;
    ASSERT_TRUE(sqlite::UpsertImportState(*store_, state));
  }
  for (const auto& [path, blob_path, account, machine] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {failed, tmp_ / "blobs/f1.jsonl", "acct-f", "machine-f"},    // the file itself
           {tmp_ / "vanished.jsonl", tmp_ / "blobs/f2.jsonl", "", ""},  // its kept copy
           {tmp_ / "vanished-too.jsonl", "", "", ""},                   // nothing left
       }) {
    sqlite::ImportFailure failure;
    failure.SourceType = "codex";
    failure.SourcePath = path;
    failure.BlobPath = blob_path;
    // Without metadata both attributes come out blank, which is what the target for the second
    // failure expects.
    if (!account.empty()) failure.Metadata = {{"account_hint", account}, {"machine_id", machine}};
    ASSERT_TRUE(sqlite::UpsertImportFailure(*store_, failure));
  }

  auto targets = reprocessTargets(*store_, "codex");
  ASSERT_TRUE(targets) << targets.error().message();
  // Builds an expected target. One `session` value fills both ID fields, which works because
  // AddSession makes them equal; it stays blank for a target that is read as the agent wrote it.
  auto target = [](std::string path, std::string account, std::string machine,
                   std::string project = "", std::string remote = "", std::string branch = "",
                   std::string session = "") {
    reprocessTarget t;
    t.SessionID = session;
    t.SourceSessionID = session;
    t.Path = std::move(path);
    t.AccountHint = std::move(account);
    t.MachineID = std::move(machine);
    t.ProjectPath = std::move(project);
    t.RepoRemote = std::move(remote);
    t.Branch = std::move(branch);
    return t;
  };
  // Nine rows give five targets. Two artifacts come first; of four states only state_only is left,
  // as the others are a repeated path, a missing file and another source type; of three failures
  // the last is dropped for its empty path. The shared file keeps the artifact session's
  // attributes, not those of "s-state", because the first source of a path wins.
  EXPECT_THAT(*targets,
              ElementsAre(target(shared, "artifact", "machine_artifact", "/p/artifact",
                                 "git@r/artifact", "b-artifact"),
                          target(blob, "gone", "machine_gone", "/p/gone", "git@r/gone", "b-gone",
                                 "s-gone-source"),
                          target(state_only, "", ""), target(failed, "acct-f", "machine-f"),
                          target(tmp_ / "blobs/f2.jsonl", "", "")));
}

// A file restore keeps of a session is read under that session: its name
// is no agent's, and a Codex file read on its own would name a session of
// its own. The agent's own file of the session is read as it stands.
TEST_F(ReprocessTargetsTest, ARestoredCopyIsReadUnderItsSession) {
  ASSERT_TRUE(base::MkdirAll(tmp_ / "data/restored-source-artifacts"));
  const std::string copy = File("data/restored-source-artifacts/session-0f.jsonl");
  const std::string own = File("rollout-own.jsonl");
  AddSession("restored", "r");
  // The restored copy is reachable both as this artifact's source file and through its import
  // state, while the agent's own file has only an import state.
  AddRawArtifact("restored", copy, tmp_ / "blobs/r.jsonl");
  // The state's Kind decides how a file is read, on the artifact path as well. Without a state for
  // the copy it would count as an agent's file and get no session IDs.
  for (const std::string& path : {copy, own}) {
    sqlite::ImportState state;
    state.SourceType = "codex";
    state.SourcePath = path;
    state.SessionID = "restored";
    state.Kind = path == copy ? copies::CopyKind::RestoredCopy : copies::CopyKind::AgentFile;
    ASSERT_TRUE(sqlite::UpsertImportState(*store_, state));
  }

  auto targets = reprocessTargets(*store_, "codex");
  ASSERT_TRUE(targets) << targets.error().message();
  // Three candidates give two targets, since the copy's artifact and its state share one path. The
  // loop below tells the two apart by path and so does not depend on their order.
  ASSERT_EQ(targets->size(), 2u);
  for (const reprocessTarget& t : *targets) {
    SCOPED_TRACE(t.Path);
    const bool restored = t.Path == copy;
    EXPECT_TRUE(restored || t.Path == own);
    EXPECT_EQ(t.SessionID, restored ? "restored" : "");
    EXPECT_EQ(t.SourceSessionID, restored ? "restored" : "");
    // The attributes are handed over for both files; only the session IDs depend on the kind of
    // copy.
    EXPECT_EQ(t.AccountHint, "r");
  }
}

TEST(PathExistsLocalTest, OnlyExaminableNonDirectories) {
  TempDir tmp;
  ASSERT_TRUE(base::WriteFile(tmp / "file", "x"));
  ASSERT_EQ(::symlink((tmp / "file").c_str(), (tmp / "link").c_str()), 0);
  // symlink() does not need its target to exist, so creating the dangling link succeeds and only
  // examining it fails.
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str()), 0);
  EXPECT_TRUE(pathExistsLocal(tmp / "file"));
  // Links are followed, so a link counts as what it points to: true for the file, false when the
  // target is missing.
  EXPECT_TRUE(pathExistsLocal(tmp / "link"));
  EXPECT_FALSE(pathExistsLocal(tmp / "dangling"));
  // A directory can be examined but is still refused, whereas the missing and empty paths below
  // fail because there is nothing to examine.
  EXPECT_FALSE(pathExistsLocal(tmp.path()));
  EXPECT_FALSE(pathExistsLocal(tmp / "missing"));
  EXPECT_FALSE(pathExistsLocal(""));
}

}  // namespace
}  // namespace strovia::cli
