// The artifact uploader's drain against the in-process cloud stand-in: a
// first drain that plans and uploads 1,000 jobs of mixed kinds, then a
// second drain over the same, unchanged sources.
//
//   build/bench/bench/artifactsync_bench --benchmark_counters_tabular=true
//
// The scratch machine holds 400 Codex transcripts (20 to 200 KiB), 300
// Cline tasks (older layout, one shared task history) and 300 database
// sessions (100 Hermes, 100 Conductor, 50 T3 Code, 50 OpenCode), all
// imported into the archive first. Before the second drain every source
// file is overwritten with other bytes of the same size and modification
// time: a drain that read any of them would plan new generations (or fail
// a database walk), so an unchanged ledger shows that none was read.
//
// Counters: jobs/s and MB/s (10^6 bytes of artifacts) of the first drain,
// both drains' times, the second as a share of the first (the goal is under
// 2%), and the bytes the second drain read through read(2) (the archive's
// pages and the state files; /proc/self/io "rchar").
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/artifactsync/uploader.h"
#include "core/base/sql/sql.h"
#include "core/cloudsync/state.h"
#include "core/consent/record.h"
#include "core/importer/importer.h"
#include "core/parsers/opencode/tables_testing.h"
#include "core/parsers/t3code/tables_testing.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/sqlite/store.h"
#include "tests/fakes/cloud_standin.h"
#include "tests/support/clock.h"

namespace strovia::artifactsync {
namespace {

constexpr const char* kMachine = "machine_bench";
// These two counts and the 300 database sessions made in Generate add up to 1,000 jobs (400 + 300
// + 300). BM_DrainThousandJobs tests for exactly that number, and MaxJobs is set to it, so a
// change to one of them has to be made in all of them.
constexpr int kTranscripts = 400;
constexpr int kClineTasks = 300;

// The file holds pairs such as "rchar: 1234", and splitting at white space leaves the colon on the
// key. The figure is a running total for the whole process, so a caller takes the difference of
// two readings. A file that can't be opened, or has no such key, gives 0.
int64_t ReadChars() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Does not return: std::exit ends the process with status 1. The setup code relies on that and
// dereferences a result right after its check.
void Fail(const std::string& why) {
  fmt::print(stderr, "artifactsync_bench: {}\n", why);
  std::exit(1);
}

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file on
// return. Scramble depends on this when it sets the file times next.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Other bytes, same size and modification time.
void Scramble(const std::string& path) {
  // The old size and times have to be read before the write, which replaces them. A path that
  // can't be examined is left alone.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  WriteFile(path, std::string(static_cast<size_t>(st.st_size), '#'));
  // Access time first, then modification time, as utimensat expects. They are put back after the
  // write because writing moves the modification time; the inode's change time still moves.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class Machine {
 public:
  Machine() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/artifactsync_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Fail("mkdtemp");
    dir_ = tmpl;
    data_ = dir_ + "/data";
    // Generate looks its directories up in roots_ by these names. A kind left out here would not
    // fail there: operator[] would insert an empty root, and a Codex path would become
    // /2026/01/02/rollout-0000.jsonl at the top of the file system.
    for (const char* kind : {"codex", "cline", "hermes", "conductor", "t3_code", "opencode"}) {
      roots_[kind] = dir_ + "/" + kind;
      std::filesystem::create_directories(roots_[kind]);
      sources_.push_back({kind, roots_[kind], "", "", ""});
    }
    auto store = sqlite::Store::Open(data_ + "/strovia.db");
    if (!store) Fail(store.error().message());
    store_ = std::move(*store);
    auto state = cloudsync::EnsureDisabledMigration(data_, false);
    // Enable takes the state that the migration step returned, and the short circuit keeps it from
    // running when that step failed.
    if (!state || !cloudsync::Enable(data_, *state, {}, {"source_artifacts"})) Fail("enable sync");
    // Consent names the scratch directory itself, which is the parent of all six source roots.
    if (!consent::Save(
            data_,
            consent::Record{.Version = 1, .ConsentedAt = clock_.Now(), .SourceRoots = {dir_}})) {
      Fail("consent");
    }
    fakes::Options options;
    options.clock = &clock_;
    cloud_ = std::make_unique<fakes::CloudStandin>(options);
    auto url = cloud_->Start();
    if (!url) Fail(url.error().message());
    token_ = cloud_->IssueToken(fakes::kDefaultAccount, kMachine);
    // Last, because the imports need the open store and the source roots. All of it happens while
    // the benchmark's timer is paused.
    Generate();
  }
  ~Machine() {
    cloud_.reset();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The config borrows the store and the clock by pointer, so this Machine must outlive an
  // Uploader made from it.
  Config MakeConfig() {
    Config c;
    c.Store = store_.get();
    c.DataDir = data_;
    c.Sources = sources_;
    c.MachineID = kMachine;
    c.Endpoint = cloud_->base_url();
    c.Token = token_;
    c.Now = &clock_;
    // Neither limit is below the 1,000 jobs that the benchmark expects from a single Drain call.
    c.MaxJobs = 1000;
    c.DrainJobLimit = 2000;
    return c;
  }
  // files_ holds 1,005 paths: 400 transcripts, the Cline history, two files for each of the 300
  // Cline tasks, and four databases.
  void ScrambleSources() {
    for (const std::string& path : files_) Scramble(path);
  }
  sqlite::Store& store() { return *store_; }
  testsupport::FakeClock& clock() { return clock_; }

 private:
  // Imports one file and notes it for ScrambleSources. A source file that is not itself passed to
  // Import has to be added to files_ by hand, or it would keep its bytes and the second drain
  // could read it unnoticed.
  void Import(const std::string& type, const std::string& path) {
    importer::ImportOptions o;
    o.SourceType = type;
    o.Path = path;
    o.MachineID = kMachine;
    auto imported = importer::ImportFile(base::Context::Background(), store_.get(), o);
    if (!imported) Fail(path + ": " + imported.error().message());
    files_.push_back(path);
  }
  void Database(const std::string& type, const std::string& file, const std::string& sql) {
    const std::string path = roots_[type] + "/" + file;
    {
      // The connection goes out of scope with this block, before Import opens the same file.
      auto db = sql::Connection::Open(path);
      if (!db) Fail(db.error().message());
      if (auto done = db->Exec(sql); !done) Fail(path + ": " + done.error().message());
    }
    Import(type, path);
  }

  void Generate() {
    // A fixed seed gives the transcripts the same sizes in each run, so that runs can be compared.
    std::mt19937_64 rng(7);
    for (int i = 0; i < kTranscripts; ++i) {
      // From 20,480 to 204,799 bytes. The loop below adds whole lines until the target is reached,
      // so a transcript ends less than one line above it.
      const size_t target = 20 * 1024 + rng() % (180 * 1024);
      std::string body =
          fmt::format(R"({{"type":"session_meta","payload":{{"id":"t{}","cwd":"/src/app"}}}})", i) +
          "\n";
      for (int n = 0; body.size() < target; ++n) {
        // The remainder keeps the seconds valid: step 75 is stamped 10:00:15, so times repeat
        // within a transcript while the step number does not. Doubled braces are fmt's escape for
        // a literal brace.
        body += fmt::format(
            R"({{"timestamp":"2026-01-02T10:00:{:02}Z","type":"response_item","payload":{{"type":"message",)"
            R"("role":"user","content":[{{"type":"input_text","text":"step {} of the refactor, run the tests"}}]}}}})",
            n % 60, n);
        body += "\n";
      }
      const std::string path = fmt::format("{}/2026/01/02/rollout-{:04}.jsonl", roots_["codex"], i);
      WriteFile(path, body);
      Import("codex", path);
    }
    std::string history = "[";
    for (int i = 0; i < kClineTasks; ++i) {
      // The id is also the name of the task's directory below, so the entry for i = 5 belongs to
      // tasks/1767340000005. The comma is left out before the first entry to keep the array valid
      // JSON.
      history += fmt::format(R"({}{{"id":"{}","ts":1767340000000,"task":"task {}"}})", i ? "," : "",
                             1767340000000 + i, i);
    }
    WriteFile(roots_["cline"] + "/state/taskHistory.json", history + "]");
    // The history is never passed to Import, so it is listed here by hand.
    files_.push_back(roots_["cline"] + "/state/taskHistory.json");
    for (int i = 0; i < kClineTasks; ++i) {
      const std::string task = fmt::format("{}/tasks/{}", roots_["cline"], 1767340000000 + i);
      std::string conversation = "[";
      for (int n = 0; n < 40; ++n) {
        conversation += fmt::format(
            R"({}{{"role":"{}","content":[{{"type":"text","text":"message {} of task {}"}}]}})",
            n ? "," : "", n % 2 ? "assistant" : "user", n, i);
      }
      // Written before the import of the conversation beside it, so that the task's directory is
      // complete by then. This file too is listed by hand.
      WriteFile(task + "/ui_messages.json",
                R"([{"ts":1767340000000,"type":"say","say":"text","text":"go"}])");
      files_.push_back(task + "/ui_messages.json");
      WriteFile(task + "/api_conversation_history.json", conversation + "]");
      Import("cline", task + "/api_conversation_history.json");
    }
    // Each database is built up as one SQL script and run by a single Exec. The tables come first
    // because the inserts appended later need them.
    std::string hermes = R"(CREATE TABLE sessions (id, source TEXT, started_at REAL, title TEXT);
CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, timestamp);
)";
    // One repository and one workspace serve all the Conductor sessions, whose rows refer to 'w1'.
    std::string conductor = R"(CREATE TABLE repos (id TEXT PRIMARY KEY, remote_url TEXT, name TEXT,
  default_branch TEXT, root_path TEXT, created_at TEXT, updated_at TEXT, storage_version INTEGER, hidden INTEGER);
CREATE TABLE workspaces (id TEXT PRIMARY KEY, repository_id TEXT, directory_name TEXT, branch TEXT,
  created_at TEXT, updated_at TEXT, state TEXT, workspace_path TEXT, workspace_name TEXT, user_set_branch_name TEXT);
CREATE TABLE sessions (id TEXT PRIMARY KEY, workspace_id TEXT, status TEXT, created_at TEXT, updated_at TEXT,
  last_user_message_at TEXT, model TEXT, permission_mode TEXT, is_hidden INTEGER, agent_type TEXT, title TEXT,
  claude_session_id TEXT);
CREATE TABLE session_messages (id TEXT PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, full_message TEXT,
  created_at TEXT, sent_at TEXT, cancelled_at TEXT, model TEXT, sdk_message_id TEXT, turn_id TEXT,
  queue_order INTEGER);
INSERT INTO repos (id, name, root_path) VALUES ('r1', 'app', '/src/app');
INSERT INTO workspaces (id, repository_id, directory_name, branch) VALUES ('w1', 'r1', 'feature', 'main');
)";
    // The table definitions are joined to the text after them as adjacent string literals, so the
    // macro has to expand to a literal, not to a variable.
    std::string t3 = STROVIA_T3CODE_TABLES_SQL R"(
INSERT INTO projection_projects (project_id, title, workspace_root, created_at)
  VALUES ('p1', 'App', '/src/app', '2026-01-01T09:00:00Z');
)";
    std::string opencode = STROVIA_OPENCODE_TABLES_SQL R"(
INSERT INTO project (id, worktree, name, time_created) VALUES ('p1', '/src/app', 'app', 1767340000000);
)";
    // Hermes and Conductor get 100 sessions of 20 messages each. T3 Code and OpenCode get 50 each
    // in the next loop, which makes 300 sessions.
    for (int i = 0; i < 100; ++i) {
      for (int m = 0; m < 20; ++m) {
        hermes += fmt::format(
            "INSERT INTO messages (session_id, role, content, timestamp) VALUES ('h{}', '{}', "
            "'message {} in a Hermes session about the deploy script', {});\n",
            i, m % 2 ? "assistant" : "user", m, 1767340000 + m);
        // Session and message number together keep the primary key unique, as in 'c3-7'. The
        // message number is also the minute, running from 10:00 to 10:19.
        conductor += fmt::format(
            "INSERT INTO session_messages (id, session_id, role, content, created_at, sent_at) "
            "VALUES "
            "('c{}-{}', 'c{}', '{}', 'message {} about the build', '2026-01-01 10:{:02}:00', "
            "'2026-01-01 10:{:02}:00');\n",
            i, m, i, "user", m, m, m);
      }
      // No column names are given, so the four values must follow the order of the table: id,
      // source, started_at, title.
      hermes += fmt::format(
          "INSERT INTO sessions VALUES ('h{0}', 'cli', 1767340000, 'Hermes {0}');\n", i);
      conductor += fmt::format(
          "INSERT INTO sessions (id, workspace_id, status, created_at, title) "
          "VALUES ('c{0}', 'w1', 'idle', '2026-01-01 10:00:00', 'Conductor {0}');\n",
          i);
    }
    for (int i = 0; i < 50; ++i) {
      t3 += fmt::format(
          "INSERT INTO projection_threads (thread_id, project_id, title, created_at, updated_at) "
          "VALUES ('t{0}', 'p1', 'Thread {0}', '2026-01-01T10:00:00Z', '2026-01-01T10:05:00Z');\n",
          i);
      opencode += fmt::format(
          "INSERT INTO session (id, project_id, directory, title, time_created, time_updated) "
          "VALUES ('o{0}', 'p1', '/src/app', 'Open {0}', 1767340000000, 1767340100000);\n",
          i);
      for (int m = 0; m < 20; ++m) {
        t3 += fmt::format(
            "INSERT INTO projection_thread_messages (message_id, thread_id, turn_id, role, text, "
            "created_at, "
            "updated_at) VALUES ('t{0}-{1}', 't{0}', 'turn', '{2}', 'message {1} of the thread', "
            "'2026-01-01T10:{1:02}:00Z', '2026-01-01T10:{1:02}:00Z');\n",
            i, m, m % 2 ? "assistant" : "user");
        // A message and its part are tied by id: for i = 2 and m = 3 the part 'o2-p3' names the
        // message 'o2-m3', and both carry the time 1767340001003. The values are positional and
        // must match the column order of the shared table definitions.
        opencode += fmt::format(
            "INSERT INTO message VALUES ('o{0}-m{1}', 'o{0}', {2}, {2}, '{{\"role\":\"{3}\"}}');\n"
            "INSERT INTO part VALUES ('o{0}-p{1}', 'o{0}-m{1}', 'o{0}', {2}, {2}, "
            "'{{\"type\":\"text\",\"text\":\"message {1} of the session\"}}');\n",
            i, m, 1767340001000 + m, m % 2 ? "assistant" : "user");
      }
    }
    Database("hermes", "state.db", hermes);
    Database("conductor", "conductor.db", conductor);
    Database("t3_code", "state.sqlite", t3);
    Database("opencode", "opencode.db", opencode);
  }

  std::string dir_, data_, token_;
  std::map<std::string, std::string> roots_;
  std::vector<capture::SourceConfig> sources_;
  std::vector<std::string> files_;
  std::unique_ptr<sqlite::Store> store_;
  testsupport::FakeClock clock_;
  std::unique_ptr<fakes::CloudStandin> cloud_;
};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_DrainThousandJobs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Machine machine;
    // Declared after the machine, hence destroyed before it, while the store and clock it borrows
    // still exist.
    Uploader u = NewUploader(machine.MakeConfig());
    const base::Context ctx = base::Context::Background();
    state.ResumeTiming();

    // Each drain is timed by hand with the real clock, as the benchmark's own timer gives a single
    // total and the uploader's clock is a fake one.
    const auto t0 = std::chrono::steady_clock::now();
    u.Drain(ctx);
    const auto t1 = std::chrono::steady_clock::now();

    state.PauseTiming();
    auto jobs = sqlite::ListArtifactUploads(machine.store());
    if (!jobs) Fail(jobs.error().message());
    int64_t verified = 0, bytes = 0;
    for (const auto& j : *jobs) {
      if (j.State == "verified") ++verified;
      bytes += j.ByteLength;
    }
    // Both numbers are tested: the verified count finds unfinished jobs, and the size finds extra
    // ones, such as 1,001 jobs of which 1,000 are verified.
    if (verified != 1000 || jobs->size() != 1000) {
      state.SkipWithError(fmt::format("first drain: {} jobs, {} verified ({})", jobs->size(),
                                      verified, u.StatusLine())
                              .c_str());
      state.ResumeTiming();
      break;
    }
    machine.ScrambleSources();
    machine.clock().Advance(31 * base::kSecond);
    // The two readings of the counter lie outside the t2 to t3 interval, so their cost is not part
    // of the drain's time. They cover reads by all threads of the process.
    const int64_t read_before = ReadChars();
    const auto t2 = std::chrono::steady_clock::now();
    u.Drain(ctx);
    const auto t3 = std::chrono::steady_clock::now();
    const int64_t read_bytes = ReadChars() - read_before;
    auto after = sqlite::ListArtifactUploads(machine.store());
    // An unchanged row count rules out new generations, and the uploader's own health must agree:
    // 1,000 verified and no error. The ledger result is tested before it is dereferenced.
    if (!after || after->size() != 1000 || u.Health().Verified != 1000 ||
        !u.Health().LastError.empty()) {
      state.SkipWithError(
          fmt::format("second drain changed the ledger: {}", u.StatusLine()).c_str());
      state.ResumeTiming();
      break;
    }

    // With a first drain of 4 s and a second of 0.05 s, jobs_per_s is 250 and second_pct is 1.25.
    const double first = Seconds(t1 - t0), second = Seconds(t3 - t2);
    state.counters["jobs"] = static_cast<double>(verified);
    state.counters["jobs_per_s"] = static_cast<double>(verified) / first;
    state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / first;
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["first_ms"] = first * 1e3;
    state.counters["second_ms"] = second * 1e3;
    state.counters["second_pct"] = 100.0 * second / first;
    state.counters["second_read_KB"] = static_cast<double>(read_bytes) / 1e3;
    state.ResumeTiming();  // the machine goes with the iteration
  }
}

// The time in the report's own column covers the first drain and the removal of the machine, but
// not the second drain, which runs while the timer is paused. The counters are the figures to
// compare.
BENCHMARK(BM_DrainThousandJobs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace strovia::artifactsync
