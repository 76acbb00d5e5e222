// The write path as users feel it: whole `strovia` processes importing and
// capturing a generated home, with and without a second copy of every file,
// and a long session growing pass by pass, with and without a copy. Beside
// the wall time of each process it reports how long the archive's write lock
// was held, seen from outside: a thread of this process tests the lock byte
// of the archive's shared-memory file (what SQLite's write-ahead log locks
// while a write transaction lasts) every 250 µs, without taking it, so the
// writers run as they would alone.
//
//   build/bench/bench/write_bench [--size-mb 16] [--session-mb 4] [--appends 4]
//       [--runs 1] [--dir DIR] [--strovia PATH | --strovia NAME=PATH ...]
//       [--sqlite3 PATH] [--only home|session] [--session-pass import|daemon]
//
// Home: `strovia import` of the home's Claude Code and Codex directories
// into a fresh data directory; a capture pass (`daemon start --once`) over
// the same two roots named in a sources file; and a capture pass over four
// roots, the two and a second root of each agent holding a copy of every
// file. The archive of the pass with copies must hold what the pass without
// them holds.
//
// Session: one Claude Code transcript of --session-mb, captured once, then
// --appends times one more line appended and a pass run; the same again
// with a copy of the first transcript in another project folder of the same
// root, and once more with the line appended to both copies (two copies
// that grow alike, as a synchronized folder's do). During the last pass of each, the import of a
// 3-message session is started into the same archive as soon as the pass is seen holding the lock,
// and its wall time is set beside the same import run alone. The session's passes are directory
// imports of its root by default, the same pass over the files as the daemon's loop runs; with
// --session-pass daemon each is `daemon start --once`, which also checks the archive at start (a
// check whose full-text part holds the write lock while it reads), as a
// running daemon does once, not every pass.
//
// Each binary runs every step in turn; with --runs N the steps are repeated
// N times (binaries alternating which goes first) and the minimum and median
// of each figure are printed. Generated files live in --dir (reused when
// there) or in a temporary directory removed at exit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/homegen/homegen.h"

extern char** environ;

namespace strovia::homegen {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Binary {
  std::string name;
  std::string path;
};

struct Config {
  int64_t size_mb = 16;
  int64_t session_mb = 4;
  int appends = 4;
  int runs = 1;
  std::string dir;
  std::vector<Binary> binaries;
  std::string sqlite3 = "sqlite3";
  std::string only;
  std::string session_pass = "import";
};

using Env = std::map<std::string, std::string>;

// A temporary directory of ours, removed on every way out.
std::string g_temporary;

void RemoveTemporary() {
  if (g_temporary.rfind("/tmp/write_bench.", 0) != 0) return;
  std::error_code ec;
  fs::remove_all(g_temporary, ec);
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "write_bench: %s\n", what.c_str());
  RemoveTemporary();
  std::exit(1);
}

// ---- processes ----

struct Outcome {
  int status = -1;
  double s = 0;
  std::string out;
};

struct Child {
  pid_t pid = -1;
  Clock::time_point start;
  int out_fd = -1;
  std::string out_path;
};

Child Spawn(const std::vector<std::string>& args, const Env& env) {
  Child c;
  char tmpl[] = "/tmp/write_bench_out.XXXXXX";
  c.out_fd = mkstemp(tmpl);
  if (c.out_fd < 0) Die("mkstemp");
  c.out_path = tmpl;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, c.out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, c.out_fd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  c.start = Clock::now();
  const int spawned = posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) Die("cannot run " + args[0]);
  return c;
}

// Whether the child still runs; an ended one is left to Wait to reap.
bool Running(const Child& c) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

Outcome Wait(Child& c) {
  Outcome o;
  int status = 0;
  if (waitpid(c.pid, &status, 0) == c.pid && WIFEXITED(status)) o.status = WEXITSTATUS(status);
  o.s = Seconds(Clock::now() - c.start);
  lseek(c.out_fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = read(c.out_fd, buf, sizeof buf)) > 0;) o.out.append(buf, size_t(n));
  close(c.out_fd);
  unlink(c.out_path.c_str());
  return o;
}

Outcome MustRun(const std::vector<std::string>& args, const Env& env) {
  Child c = Spawn(args, env);
  Outcome o = Wait(c);
  if (o.status != 0) {
    Die(fmt::format("{} exited with {}:\n{}", fmt::join(args, " "), o.status, o.out));
  }
  return o;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// ---- the write lock, seen from outside ----

// SQLite's write-ahead-log write lock: an exclusive lock on this byte of the
// archive's "-shm" file, held from a write transaction's start to its end.
constexpr off_t kWalWriteLockByte = 120;

// Watches one archive's write lock on a thread of its own. The shared-memory
// file is made afresh by each process that opens the archive first, so the
// probe follows the path to whichever file is there now. It takes no lock and
// opens no file of the archive for writing, and this process holds no lock
// of the archive that closing a descriptor could drop.
class LockProbe {
 public:
  struct Holds {
    double longest_s = 0;
    double total_s = 0;
    int count = 0;
  };

  explicit LockProbe(const std::string& db) : shm_(db + "-shm"), thread_([this] { Loop(); }) {}
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;
  ~LockProbe() { Stop(); }

  // Whether the lock has been seen held since the probe started.
  bool Seen() const { return seen_.load(); }

  Holds Stop() {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
    }
    if (fd_ >= 0) close(fd_), fd_ = -1;
    return holds_;
  }

 private:
  bool Held() {
    struct stat st {};
    if (::stat(shm_.c_str(), &st) != 0) return false;
    if (fd_ < 0 || st.st_ino != ino_ || st.st_dev != dev_) {
      if (fd_ >= 0) close(fd_);
      fd_ = ::open(shm_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return false;
      ino_ = st.st_ino;
      dev_ = st.st_dev;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kWalWriteLockByte;
    lock.l_len = 1;
    if (fcntl(fd_, F_OFD_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
  }

  void Loop() {
    bool in = false;
    Clock::time_point since;
    auto end_stretch = [&](Clock::time_point now) {
      const double d = Seconds(now - since);
      holds_.longest_s = std::max(holds_.longest_s, d);
      holds_.total_s += d;
      ++holds_.count;
      in = false;
    };
    while (!stop_.load()) {
      const bool held = Held();
      const auto now = Clock::now();
      if (held && !in) {
        in = true;
        since = now;
        seen_.store(true);
      } else if (!held && in) {
        end_stretch(now);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    if (in) end_stretch(Clock::now());
  }

  const std::string shm_;
  int fd_ = -1;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
  Holds holds_;
  std::atomic<bool> stop_{false}, seen_{false};
  std::thread thread_;  // last: starts once the rest is made
};

// One writing process: its wall time and the lock holds while it ran.
struct Pass {
  double s = 0;
  LockProbe::Holds holds;
  std::string out;
};

Pass Measured(const std::vector<std::string>& args, const Env& env, const std::string& db) {
  LockProbe probe(db);
  Outcome o = MustRun(args, env);
  return {o.s, probe.Stop(), o.out};
}

// ---- figures ----

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Min(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

double Max(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// figures[step][binary] -> one value per run.
using Figures = std::map<std::string, std::map<std::string, std::vector<double>>>;

std::string MinMedian(const std::vector<double>& v) {
  return v.size() == 1 ? fmt::format("{:.3f}", v[0])
                       : fmt::format("{:.3f} / {:.3f}", Min(v), Median(v));
}

// ---- the archive ----

constexpr const char* kArchiveContents =
    "SELECT (SELECT count(*) FROM sessions) || ' sessions, ' || "
    "(SELECT count(*) FROM messages) || ' messages, ' || "
    "(SELECT count(*) FROM events) || ' events, ' || "
    "(SELECT count(*) FROM chunks) || ' chunks'";

// Ids and message counts of the sessions, and the messages' ids: what two
// passes over the same sessions must agree on, wherever the files lie.
constexpr const char* kArchiveDigest =
    "SELECT substr(hex(sha3_query('SELECT id, message_count FROM sessions ORDER BY id;"
    " SELECT id, session_id, role FROM messages ORDER BY id')), 1, 16)";

std::string Query(const Config& cfg, const std::string& db, const char* sql, const Env& env) {
  return Trim(MustRun({cfg.sqlite3, db, sql}, env).out);
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f.flush()) Die("write " + path);
}

void AppendFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << text;
  if (!f.flush()) Die("append " + path);
}

std::string SourcesFile(const std::vector<std::pair<std::string, std::string>>& roots) {
  std::string out = R"({"sources":[)";
  for (size_t i = 0; i < roots.size(); ++i) {
    out += fmt::format(R"({}{{"source_type":"{}","root_path":"{}"}})", i ? "," : "", roots[i].first,
                       roots[i].second);
  }
  return out + "]}";
}

// A fresh data directory whose sources file names `roots`.
std::string FreshData(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& roots) {
  std::error_code ec;
  fs::remove_all(path, ec);
  fs::create_directories(path);
  if (!roots.empty()) WriteFile(path + "/sources.json", SourcesFile(roots));
  return path;
}

// The order binaries run in, in round `r`: alternating, so that neither
// always meets a warmer page cache.
std::vector<size_t> Order(size_t n, int r) {
  std::vector<size_t> order;
  for (size_t i = 0; i < n; ++i) order.push_back(r % 2 == 0 ? i : n - 1 - i);
  return order;
}

// ---- the home ----

struct HomeStep {
  std::string label;
  std::vector<std::pair<std::string, std::string>> roots;  // empty: `import` of the home
};

void BenchHome(const Config& cfg, const Env& env) {
  const std::string root = cfg.dir + "/home", copy = cfg.dir + "/home-copy";
  HomeOptions options;
  options.TotalBytes = cfg.size_mb * kMiB;
  const auto started = Clock::now();
  auto home = Generate(root, options);
  if (!home) Die(home.error().message());
  // The second root of each agent holds a copy of every file, laid out as
  // the agent lays it out.
  const std::string copy_claude = copy + "/claude-projects", copy_codex = copy + "/codex-sessions";
  std::error_code ec;
  fs::remove_all(copy, ec);
  fs::create_directories(copy);
  fs::copy(home->ClaudeProjects(), copy_claude, fs::copy_options::recursive);
  fs::copy(home->CodexSessions(), copy_codex, fs::copy_options::recursive);
  fmt::print("home: {:.1f} MiB in {} files, and a copy of each in a second root ({:.1f} s)\n",
             double(home->Bytes) / kMiB, home->Files.size(), Seconds(Clock::now() - started));

  const std::vector<HomeStep> steps{
      {"import", {}},
      {"capture pass", {{"claude_code", home->ClaudeProjects()}, {"codex", home->CodexSessions()}}},
      {"capture pass, every file copied",
       {{"claude_code", home->ClaudeProjects()},
        {"codex", home->CodexSessions()},
        {"claude_code", copy_claude},
        {"codex", copy_codex}}},
  };
  Figures wall, longest, total;
  for (int r = 0; r < cfg.runs; ++r) {
    for (size_t b : Order(cfg.binaries.size(), r)) {
      const Binary& bin = cfg.binaries[b];
      std::string single_digest;
      for (const HomeStep& step : steps) {
        const std::string data = FreshData(cfg.dir + "/data-home", step.roots);
        const std::string db = data + "/strovia.db";
        Pass p;
        if (step.roots.empty()) {
          for (const auto& [source, dir] : {std::pair{"claude_code", home->ClaudeProjects()},
                                            std::pair{"codex", home->CodexSessions()}}) {
            Pass one = Measured(
                {bin.path, "import", "--source", source, "--path", dir, "--data-dir", data}, env,
                db);
            p.s += one.s;
            p.holds.longest_s = std::max(p.holds.longest_s, one.holds.longest_s);
            p.holds.total_s += one.holds.total_s;
            p.holds.count += one.holds.count;
          }
        } else {
          p = Measured({bin.path, "daemon", "start", "--once", "--data-dir", data}, env, db);
        }
        const std::string contents = Query(cfg, db, kArchiveContents, env);
        const std::string digest = Query(cfg, db, kArchiveDigest, env);
        std::string verdict;
        if (!step.roots.empty()) {
          if (single_digest.empty()) {
            single_digest = digest;
          } else {
            verdict = digest == single_digest ? ", as without the copies"
                                              : ", DIFFERS from the pass without the copies";
          }
        }
        fmt::print(
            "run {} {}: {}: {:.2f} s, {:.1f} MiB/s; write lock held {} times, {:.2f} s in all, "
            "longest {:.3f} s; {} (digest {}){}\n",
            r + 1, bin.name, step.label, p.s, double(home->Bytes) / kMiB / p.s, p.holds.count,
            p.holds.total_s, p.holds.longest_s, contents, digest, verdict);
        wall[step.label][bin.name].push_back(p.s);
        longest[step.label][bin.name].push_back(p.holds.longest_s);
        total[step.label][bin.name].push_back(p.holds.total_s);
      }
    }
  }
  fs::remove_all(cfg.dir + "/data-home", ec);
  fmt::print("\nhome of {:.1f} MiB, {} run(s){}:\n", double(home->Bytes) / kMiB, cfg.runs,
             cfg.runs > 1 ? ", min / median" : "");
  fmt::print("{:<34} {:<12} {:>18} {:>18} {:>18} {:>10}\n", "step", "binary", "wall s",
             "longest hold s", "held in all s", "vs pass");
  for (const HomeStep& step : steps) {
    for (const Binary& bin : cfg.binaries) {
      const auto& w = wall[step.label][bin.name];
      const double single = Median(wall["capture pass"][bin.name]);
      fmt::print("{:<34} {:<12} {:>18} {:>18} {:>18} {:>9.2f}x\n", step.label, bin.name,
                 MinMedian(w), MinMedian(longest[step.label][bin.name]),
                 MinMedian(total[step.label][bin.name]), single > 0 ? Median(w) / single : 0);
    }
  }
  fmt::print("\n");
}

// ---- the growing session ----

// The lines of a transcript's turns, handed out one at a time.
class Lines {
 public:
  explicit Lines(const Transcript& t) : t_(t) {}

  std::string Next() {
    if (pending_.empty()) {
      const std::string turn = TurnLines(t_, t_.Turns++);
      for (size_t at = 0; at < turn.size();) {
        size_t end = turn.find('\n', at);
        end = end == std::string::npos ? turn.size() : end + 1;
        pending_.push_back(turn.substr(at, end - at));
        at = end;
      }
      std::reverse(pending_.begin(), pending_.end());
    }
    std::string line = std::move(pending_.back());
    pending_.pop_back();
    return line;
  }

 private:
  Transcript t_;
  std::vector<std::string> pending_;  // last first
};

// A Claude Code session of the first three lines of a turn (a prompt, an
// answer with a command, the command's result), in a folder of its own.
std::string SmallSession(const std::string& dir, uint64_t seed) {
  Transcript t;
  t.SourceType = "claude_code";
  t.Seed = seed;
  t.SessionID = fmt::format("5b2f0c1e-3d4a-4e5f-8a9b-{:012x}", seed);
  Lines lines(t);
  std::string text;
  for (int i = 0; i < 3; ++i) text += lines.Next();
  const std::string path = fmt::format("{}/-home-dev-notes/{}.jsonl", dir, t.SessionID);
  WriteFile(path, text);
  return path;
}

void BenchSession(const Config& cfg, const Env& env) {
  const std::string base = cfg.dir + "/session";
  // The transcript at full size is generated once and copied into place for
  // every binary and mode, so each starts from the same bytes.
  HomeOptions options;
  options.TotalBytes = 64 * kKiB;
  std::error_code ec;
  fs::remove_all(base, ec);
  auto small = Generate(base + "/gen", options);
  if (!small) Die(small.error().message());
  Transcript* big = nullptr;
  for (Transcript& t : small->Files) {
    if (t.SourceType == "claude_code" && big == nullptr) big = &t;
  }
  if (big == nullptr) Die("the generated home has no Claude Code transcript");
  if (auto grown = Grow(*big, cfg.session_mb * kMiB); !grown) Die(grown.error().message());
  const std::string pristine = base + "/pristine.jsonl";
  fs::copy_file(big->Path, pristine);
  fs::remove_all(base + "/gen", ec);
  const std::string beside = SmallSession(base + "/small", 11),
                    alone = SmallSession(base + "/small", 12);
  fmt::print("session: {:.1f} MiB, {} turns; {} appends of one line, passes by {}\n",
             double(big->Bytes) / kMiB, big->Turns, cfg.appends, cfg.session_pass);

  struct Mode {
    std::string label;
    bool copy;
    bool both = false;  // the copy grows too, by the same lines
  };
  const std::vector<Mode> modes{{"growing session", false},
                                {"growing session with a copy", true},
                                {"both copies growing", true, true}};
  Figures first_pass, pass_wall, pass_longest, import_beside, import_alone;
  for (int r = 0; r < cfg.runs; ++r) {
    for (size_t b : Order(cfg.binaries.size(), r)) {
      const Binary& bin = cfg.binaries[b];
      for (const Mode& mode : modes) {
        const std::string root = base + "/root";
        fs::remove_all(root, ec);
        const std::string path = fmt::format("{}/-home-dev-shop/{}.jsonl", root, big->SessionID);
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(pristine, path);
        const std::string other =
            fmt::format("{}/-home-dev-shop-copy/{}.jsonl", root, big->SessionID);
        if (mode.copy) {
          fs::create_directories(fs::path(other).parent_path());
          fs::copy_file(pristine, other);
        }
        const std::string data = FreshData(base + "/data", {{"claude_code", root}});
        const std::string db = data + "/strovia.db";
        const std::vector<std::string> pass =
            cfg.session_pass == "daemon"
                ? std::vector<std::string>{bin.path, "daemon",     "start",
                                           "--once", "--data-dir", data}
                : std::vector<std::string>{bin.path, "import", "--source",   "claude_code",
                                           "--path", root,     "--data-dir", data};
        Pass first = Measured(pass, env, db);
        const std::string contents = Query(cfg, db, kArchiveContents, env);
        fmt::print("run {} {}: {}: first pass {:.2f} s, longest hold {:.3f} s; {}\n", r + 1,
                   bin.name, mode.label, first.s, first.holds.longest_s, contents);
        first_pass[mode.label][bin.name].push_back(first.s);
        Lines lines(*big);
        std::vector<double> walls, holds;
        for (int a = 0; a < cfg.appends; ++a) {
          const std::string line = lines.Next();
          AppendFile(path, line);
          if (mode.both) AppendFile(other, line);
          const bool last = a + 1 == cfg.appends;
          LockProbe probe(db);
          Child p = Spawn(pass, env);
          if (last) {
            // The import beside starts once the pass holds the lock, or once
            // the pass has ended without being seen to take it.
            while (!probe.Seen() && Running(p)) {
              std::this_thread::sleep_for(std::chrono::microseconds(250));
            }
            Outcome imp = MustRun({bin.path, "import", "--source", "claude_code", "--path", beside,
                                   "--data-dir", data},
                                  env);
            import_beside[mode.label][bin.name].push_back(imp.s);
          }
          Outcome o = Wait(p);
          const LockProbe::Holds h = probe.Stop();
          if (o.status != 0) Die(fmt::format("the pass exited with {}:\n{}", o.status, o.out));
          walls.push_back(o.s);
          holds.push_back(h.longest_s);
          fmt::print("  append {}: pass {:.3f} s, write lock held {} times, longest {:.3f} s\n",
                     a + 1, o.s, h.count, h.longest_s);
        }
        if (cfg.appends > 0) {
          Outcome imp = MustRun(
              {bin.path, "import", "--source", "claude_code", "--path", alone, "--data-dir", data},
              env);
          import_alone[mode.label][bin.name].push_back(imp.s);
          fmt::print(
              "run {} {}: {}: per pass min {:.3f} / median {:.3f} / max {:.3f} s; longest hold "
              "median {:.3f} / max {:.3f} s; 3-message import beside the last pass {:.3f} s, "
              "alone {:.3f} s; {}\n",
              r + 1, bin.name, mode.label, Min(walls), Median(walls), Max(walls), Median(holds),
              Max(holds), import_beside[mode.label][bin.name].back(), imp.s,
              Query(cfg, db, kArchiveContents, env));
          pass_wall[mode.label][bin.name].push_back(Median(walls));
          pass_longest[mode.label][bin.name].push_back(Max(holds));
        }
      }
    }
  }
  fs::remove_all(base + "/data", ec);
  fs::remove_all(base + "/root", ec);
  fmt::print("\nsession of {:.1f} MiB, {} appends, {} run(s){}:\n", double(big->Bytes) / kMiB,
             cfg.appends, cfg.runs, cfg.runs > 1 ? ", min / median over runs" : "");
  fmt::print("{:<30} {:<12} {:>16} {:>18} {:>18} {:>16} {:>16}\n", "mode", "binary", "first pass s",
             "median pass s", "longest hold s", "import beside s", "import alone s");
  for (const Mode& mode : modes) {
    for (const Binary& bin : cfg.binaries) {
      fmt::print("{:<30} {:<12} {:>16} {:>18} {:>18} {:>16} {:>16}\n", mode.label, bin.name,
                 MinMedian(first_pass[mode.label][bin.name]),
                 MinMedian(pass_wall[mode.label][bin.name]),
                 MinMedian(pass_longest[mode.label][bin.name]),
                 MinMedian(import_beside[mode.label][bin.name]),
                 MinMedian(import_alone[mode.label][bin.name]));
    }
  }
}

Config ParseArgs(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " requires a value");
      return argv[++i];
    };
    if (a == "--size-mb") {
      c.size_mb = std::max(1LL, std::atoll(value().c_str()));
    } else if (a == "--session-mb") {
      c.session_mb = std::max(1LL, std::atoll(value().c_str()));
    } else if (a == "--appends") {
      c.appends = std::max(0, std::atoi(value().c_str()));
    } else if (a == "--runs") {
      c.runs = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--dir") {
      c.dir = value();
    } else if (a == "--sqlite3") {
      c.sqlite3 = value();
    } else if (a == "--only") {
      c.only = value();
      if (c.only != "home" && c.only != "session") Die("--only takes home or session");
    } else if (a == "--session-pass") {
      c.session_pass = value();
      if (c.session_pass != "import" && c.session_pass != "daemon") {
        Die("--session-pass takes import or daemon");
      }
    } else if (a == "--strovia") {
      const std::string v = value();
      const size_t eq = v.find('=');
      if (eq == std::string::npos) {
        c.binaries.push_back({"strovia", v});
      } else {
        c.binaries.push_back({v.substr(0, eq), v.substr(eq + 1)});
      }
    } else {
      Die("unknown argument " + a + " (see the comment at the top of write_bench.cpp)");
    }
  }
  if (c.binaries.empty()) c.binaries.push_back({"strovia", STROVIA_BINARY});
  for (Binary& b : c.binaries) b.path = fs::absolute(b.path).string();
  return c;
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it happens, also into a file
  Config cfg = ParseArgs(argc, argv);
  if (cfg.dir.empty()) {
    char tmpl[] = "/tmp/write_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    cfg.dir = g_temporary = tmpl;
  }
  cfg.dir = fs::absolute(cfg.dir).string();
  fs::create_directories(cfg.dir + "/scratch-home");
  // An empty home: the passes capture only what the sources files name.
  const Env env{{"HOME", cfg.dir + "/scratch-home"},
                {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  if (cfg.only != "session") BenchHome(cfg, env);
  if (cfg.only != "home") BenchSession(cfg, env);
  RemoveTemporary();
  return 0;
}

}  // namespace
}  // namespace strovia::homegen

int main(int argc, char** argv) { return strovia::homegen::Main(argc, argv); }
