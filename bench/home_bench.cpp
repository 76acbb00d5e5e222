// Import and search as users feel them: whole `strovia` processes over a
// generated home of Claude Code and Codex transcripts, each timed beside a
// yardstick run in the same round (alternating which goes first), medians
// printed.
//
//   build/bench/bench/home_bench [--size-mb 64] [--runs 11] [--dir DIR]
//       [--strovia PATH | --strovia NAME=PATH ...] [--sqlite3 PATH] [--big-mb N]
//
// Steps: generate the home (bench/homegen); `strovia import` of its Claude
// Code and Codex directories into a fresh data directory per binary (wall
// time, throughput, peak memory, and what each archive holds, which must be
// the same for every binary); with --big-mb, the import of one Claude Code
// transcript of that size alone (peak memory); `strovia index embed` at 16
// and 384 dimensions; then rounds of searches. Search yardsticks: the bare `sqlite3` query
// SELECT chunk_id, bm25(chunks_fts) FROM chunks_fts WHERE chunks_fts MATCH
// '<word>' ORDER BY bm25(chunks_fts) LIMIT 20 on the same archive; for a
// search with an embedder, the same search without one; for `version`, a
// process that returns at once.
//
// Last, a query of 100,000 repeated words, by `search` and by the MCP
// server's search tool, timed once per binary: it must be answered or
// refused at once (a binary that takes over 10 s is stopped).
//
// With several --strovia binaries (before and after a change) each imports
// into its own data directory, one after another source by source; the
// first one's archive is embedded and searched, and every binary runs every
// search in the same rounds.
// With --dir, the home and archive are kept there and reused by later runs
// (delete the directory to start afresh); without it they live in a
// temporary directory removed at exit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/homegen/homegen.h"

extern char** environ;

namespace strovia::homegen {
namespace {

struct Binary {
  std::string name;
  std::string path;
};

struct Config {
  int64_t size_mb = 64;
  int runs = 11;
  std::string dir;
  std::vector<Binary> binaries;
  std::string sqlite3 = "sqlite3";
  int64_t big_mb = 0;
};

using Env = std::map<std::string, std::string>;

struct Outcome {
  int status = -1;
  double ms = 0;
  int64_t peak_kb = 0;  // maximum resident set of the child
  std::string out;
};

// Runs argv[0] (looked up in PATH) with exactly `env`; standard output is
// kept when asked, else dropped, and standard error is always kept.
// With `input`, standard input reads that file; with `limit_ms`, a child
// still running after it is killed (status -1, out "timed out").
Outcome Run(const std::vector<std::string>& args, const Env& env, bool keep_output,
            const std::string& input = "", double limit_ms = 0) {
  Outcome o;
  char tmpl[] = "/tmp/home_bench_out.XXXXXX";
  const int out_fd = keep_output ? mkstemp(tmpl) : open("/dev/null", O_WRONLY);
  if (out_fd < 0) return o;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(),
                                   O_RDONLY, 0);
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  bool timed_out = false;
  if (spawned == 0) {
    int status = 0;
    struct rusage usage {};
    pid_t done = 0;
    while (limit_ms > 0 && (done = wait4(pid, &status, WNOHANG, &usage)) == 0) {
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      if (ms > limit_ms) {
        kill(pid, SIGKILL);
        timed_out = true;
        done = wait4(pid, &status, 0, &usage);
        break;
      }
      usleep(1000);
    }
    if (done == 0) done = wait4(pid, &status, 0, &usage);
    if (done == pid && WIFEXITED(status) && !timed_out) o.status = WEXITSTATUS(status);
    o.peak_kb = usage.ru_maxrss;
  }
  o.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (keep_output) {
    lseek(out_fd, 0, SEEK_SET);
    char buf[65536];
    for (ssize_t n; (n = read(out_fd, buf, sizeof buf)) > 0;)
      o.out.append(buf, static_cast<size_t>(n));
    unlink(tmpl);
  }
  close(out_fd);
  if (timed_out) o.out = "timed out";
  return o;
}

// A temporary directory of ours, removed on every way out.
std::string g_temporary;

void RemoveTemporary() {
  if (g_temporary.rfind("/tmp/home_bench.", 0) != 0) return;
  std::error_code ec;
  std::filesystem::remove_all(g_temporary, ec);
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "home_bench: %s\n", what.c_str());
  RemoveTemporary();
  std::exit(1);
}

Outcome MustRun(const std::vector<std::string>& args, const Env& env) {
  Outcome o = Run(args, env, true);
  if (o.status != 0) Die(fmt::format("{} exited with {}", fmt::join(args, " "), o.status));
  return o;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One timed command: argv and environment additions; the data directory and
// scratch home are added by the caller.
struct Command {
  std::vector<std::string> args;  // after the program
  Env env;
};

struct Case {
  std::string label;
  Command subject;  // run with each strovia binary
  enum Yardstick { kSqlite3, kSameWithoutEmbedder, kTrivialProcess } yardstick;
  std::string word;  // the sqlite3 yardstick's MATCH word
};

// The data directory of the binary at `index`: the first one's is searched.
std::string DataDir(const std::string& data, size_t index) {
  return index == 0 ? data : fmt::format("{}-{}", data, index);
}

// Row counts of the tables an import writes and a digest of their rows, in
// one line. Sessions carry the machine identity of their data directory, so
// only their ids and counts are compared.
constexpr const char* kArchiveContents =
    "SELECT (SELECT count(*) FROM sessions) || ' sessions, ' || "
    "(SELECT count(*) FROM messages) || ' messages, ' || "
    "(SELECT count(*) FROM events) || ' events, ' || "
    "(SELECT count(*) FROM chunks) || ' chunks, digest ' || substr(hex(sha3_query("
    "'SELECT id, message_count, event_count FROM sessions ORDER BY id;"
    " SELECT * FROM messages ORDER BY id; SELECT * FROM events ORDER BY id;"
    " SELECT * FROM chunks ORDER BY id')), 1, 16)";

// One Claude Code transcript of cfg.big_mb MiB, imported alone by each
// binary into a scratch data directory: the peak memory of a long session.
void ImportBigTranscript(const Config& cfg, const std::string& root, const Env& env) {
  HomeOptions options;
  options.TotalBytes = 64 * kKiB;
  auto home = Generate(root + "-big", options);
  if (!home) Die(home.error().message());
  Transcript* big = nullptr;
  for (Transcript& t : home->Files) {
    if (t.SourceType == "claude_code") {
      if (big == nullptr)
        big = &t;
      else
        std::filesystem::remove(t.Path);
    } else {
      std::filesystem::remove(t.Path);
    }
  }
  if (big == nullptr) Die("the small home has no Claude Code transcript");
  if (auto grown = Grow(*big, cfg.big_mb * kMiB); !grown) Die(grown.error().message());
  for (size_t b = 0; b < cfg.binaries.size(); ++b) {
    const std::string data = fmt::format("{}-big-data-{}", root, b);
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
    Outcome o = MustRun({cfg.binaries[b].path, "import", "--source", "claude_code", "--path",
                         home->ClaudeProjects(), "--data-dir", data},
                        env);
    fmt::print("import of one {:.0f} MiB transcript ({}): {:.2f} s, peak memory {:.0f} MiB\n",
               static_cast<double>(big->Bytes) / kMiB, cfg.binaries[b].name, o.ms / 1000,
               static_cast<double>(o.peak_kb) / 1024);
    std::filesystem::remove_all(data, ec);
  }
  std::error_code ec;
  std::filesystem::remove_all(root + "-big", ec);
}

Env Embedder(int dims) {
  return {{"STROVIA_EMBEDDER", "deterministic"},
          {"STROVIA_EMBED_DIMENSIONS", std::to_string(dims)},
          {"STROVIA_EMBED_VERSION", fmt::format("bench-{}", dims)}};
}

std::vector<Case> Cases(const std::string& data) {
  const std::string rare(kRareWord), common(kCommonWord);
  auto search = [&](std::vector<std::string> words, Env env = {}) {
    std::vector<std::string> args{"search"};
    args.insert(args.end(), words.begin(), words.end());
    args.insert(args.end(), {"--data-dir", data});
    return Command{args, std::move(env)};
  };
  std::vector<Case> out{
      {"version", {{"version"}, {}}, Case::kTrivialProcess, ""},
      {"search <rare word>", search({rare}), Case::kSqlite3, rare},
      {"search <rare word> --flat", search({rare, "--flat"}), Case::kSqlite3, rare},
      {"search error", search({common}), Case::kSqlite3, common},
      {"search error --flat", search({common, "--flat"}), Case::kSqlite3, common},
      {"search error --limit 20", search({common, "--limit", "20"}), Case::kSqlite3, common},
  };
  for (int dims : {16, 384}) {
    out.push_back({fmt::format("search <rare word>, embedder {}d", dims),
                   search({rare}, Embedder(dims)), Case::kSameWithoutEmbedder, rare});
    out.push_back({fmt::format("search error, embedder {}d", dims),
                   search({common}, Embedder(dims)), Case::kSameWithoutEmbedder, common});
  }
  out.push_back({"search error --source codex, embedder 16d",
                 search({common, "--source", "codex"}, Embedder(16)), Case::kSameWithoutEmbedder,
                 common});
  return out;
}

// A query of kLongQueryWords words, all the same, as a pasted blob is: by
// `search` and by the MCP server's search tool, each answered or refused
// within kLongQueryLimitMs (a binary that takes longer is stopped there).
constexpr int kLongQueryWords = 100000;
constexpr double kLongQueryLimitMs = 10000;

void LongQueries(const Config& cfg, const std::string& data, const std::string& dir,
                 const Env& env) {
  std::vector<std::string> words(kLongQueryWords, "invoice");
  std::string query;
  for (const std::string& w : words) query += (query.empty() ? "" : " ") + w;
  const std::string request = dir + "/long-query.jsonl";
  {
    FILE* f = std::fopen(request.c_str(), "w");
    if (f == nullptr) Die("write " + request);
    std::fprintf(f,
                 "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":"
                 "{\"name\":\"search_sessions\",\"arguments\":{\"query\":\"%s\"}}}\n",
                 query.c_str());
    std::fclose(f);
  }
  auto say = [](const std::string& label, const std::string& name, const Outcome& o) {
    std::string first = o.out.substr(0, o.out.find('\n'));
    if (first.size() > 100) first = first.substr(0, 100) + "...";
    fmt::print("  {} ({}): {:.0f} ms, status {}: {}\n", label, name, o.ms, o.status, first);
  };
  fmt::print("\na query of {} repeated words, each binary stopped after {:.0f} s:\n",
             kLongQueryWords, kLongQueryLimitMs / 1000);
  for (const Binary& b : cfg.binaries) {
    std::vector<std::string> args{b.path, "search"};
    args.insert(args.end(), words.begin(), words.end());
    args.insert(args.end(), {"--data-dir", data});
    Outcome cli = Run(args, env, true, "", kLongQueryLimitMs);
    // What a refusal says goes to standard error, which Run leaves alone:
    // the status tells the two apart.
    say("search", b.name, cli);
    Outcome mcp =
        Run({b.path, "mcp", "serve", "--data-dir", data}, env, true, request, kLongQueryLimitMs);
    say("MCP search_sessions", b.name, mcp);
  }
  std::remove(request.c_str());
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
      c.size_mb = std::atoll(value().c_str());
    } else if (a == "--runs") {
      c.runs = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--dir") {
      c.dir = value();
    } else if (a == "--big-mb") {
      c.big_mb = std::atoll(value().c_str());
    } else if (a == "--sqlite3") {
      c.sqlite3 = value();
    } else if (a == "--strovia") {
      const std::string v = value();
      const size_t eq = v.find('=');
      if (eq == std::string::npos) {
        c.binaries.push_back({"strovia", v});
      } else {
        c.binaries.push_back({v.substr(0, eq), v.substr(eq + 1)});
      }
    } else {
      Die("unknown argument " + a + " (see the comment at the top of home_bench.cpp)");
    }
  }
  if (c.binaries.empty()) c.binaries.push_back({"strovia", STROVIA_BINARY});
  for (Binary& b : c.binaries) b.path = std::filesystem::absolute(b.path).string();
  return c;
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it happens, also into a file
  Config cfg = ParseArgs(argc, argv);
  if (cfg.dir.empty()) {
    char tmpl[] = "/tmp/home_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    cfg.dir = g_temporary = tmpl;
  }
  std::filesystem::create_directories(cfg.dir);
  const std::string root = cfg.dir + "/home", data = cfg.dir + "/data",
                    scratch = cfg.dir + "/scratch-home", db = data + "/strovia.db";
  std::filesystem::create_directories(scratch);
  Env base_env{{"HOME", scratch},
               {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  auto with = [&](const Env& extra) {
    Env e = base_env;
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  };
  const std::string& importer = cfg.binaries.front().path;

  if (!std::filesystem::exists(db)) {
    HomeOptions options;
    options.TotalBytes = cfg.size_mb * kMiB;
    auto start = std::chrono::steady_clock::now();
    auto home = Generate(root, options);
    if (!home) Die(home.error().message());
    const double gen_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int64_t claude = 0, claude_bytes = 0;
    for (const Transcript& t : home->Files) {
      if (t.SourceType == "claude_code") ++claude, claude_bytes += t.Bytes;
    }
    fmt::print(
        "home: {:.1f} MiB in {} files ({} Claude Code, {:.1f} MiB; {} Codex, {:.1f} MiB), "
        "generated in {:.1f} s\n",
        static_cast<double>(home->Bytes) / kMiB, home->Files.size(), claude,
        static_cast<double>(claude_bytes) / kMiB, home->Files.size() - claude,
        static_cast<double>(home->Bytes - claude_bytes) / kMiB, gen_s);
    const std::pair<std::string, int64_t> sources[] = {{"claude_code", claude_bytes},
                                                       {"codex", home->Bytes - claude_bytes}};
    for (const auto& [source, bytes] : sources) {
      const std::string dir = source == "codex" ? home->CodexSessions() : home->ClaudeProjects();
      for (size_t b = 0; b < cfg.binaries.size(); ++b) {
        Outcome o = MustRun({cfg.binaries[b].path, "import", "--source", source, "--path", dir,
                             "--data-dir", DataDir(data, b)},
                            base_env);
        fmt::print("import {} ({}): {:.1f} MiB in {:.2f} s, {:.1f} MiB/s, peak memory {:.0f} MiB\n",
                   source, cfg.binaries[b].name, static_cast<double>(bytes) / kMiB, o.ms / 1000,
                   static_cast<double>(bytes) / kMiB / (o.ms / 1000),
                   static_cast<double>(o.peak_kb) / 1024);
      }
    }
    // What each binary's import wrote; a faster import must write the same.
    std::string first_contents;
    for (size_t b = 0; b < cfg.binaries.size(); ++b) {
      const std::string contents = Trim(
          MustRun({cfg.sqlite3, DataDir(data, b) + "/strovia.db", kArchiveContents}, base_env).out);
      if (b == 0) first_contents = contents;
      fmt::print("archive ({}): {}{}\n", cfg.binaries[b].name, contents,
                 b == 0                       ? ""
                 : contents == first_contents ? ", the same"
                                              : ", DIFFERS");
    }
    if (cfg.big_mb > 0) ImportBigTranscript(cfg, root, base_env);
    for (int dims : {16, 384}) {
      Outcome o = MustRun({importer, "index", "embed", "--data-dir", data}, with(Embedder(dims)));
      fmt::print("index embed {}d: {:.2f} s, peak memory {:.0f} MiB ({})\n", dims, o.ms / 1000,
                 static_cast<double>(o.peak_kb) / 1024, Trim(o.out));
    }
  } else {
    fmt::print("reusing the archive in {}\n", data);
  }
  const std::string chunks =
      Trim(MustRun({cfg.sqlite3, db, "SELECT count(*) FROM chunks"}, base_env).out);
  const std::string common = Trim(MustRun({cfg.sqlite3, db,
                                           fmt::format("SELECT count(*) FROM chunks_fts WHERE "
                                                       "chunks_fts MATCH '{}'",
                                                       kCommonWord)},
                                          base_env)
                                      .out);
  fmt::print("archive: {} chunks, {} with \"{}\"; {} rounds, medians of whole processes\n\n",
             chunks, common, kCommonWord, cfg.runs);

  const std::vector<Case> cases = Cases(data);
  // times[case][binary] and yard[case][binary] (the sqlite3 and trivial
  // yardsticks are the same for every binary, but are run beside each).
  std::vector<std::vector<std::vector<double>>> times(cases.size()), yard(cases.size());
  std::vector<std::vector<std::string>> outputs(cases.size());
  for (size_t c = 0; c < cases.size(); ++c) {
    times[c].resize(cfg.binaries.size());
    yard[c].resize(cfg.binaries.size());
    outputs[c].resize(cfg.binaries.size());
  }
  auto yardstick = [&](const Case& c, const Binary& b) -> std::pair<std::vector<std::string>, Env> {
    switch (c.yardstick) {
      case Case::kSqlite3:
        return {{cfg.sqlite3, db,
                 fmt::format("SELECT chunk_id, bm25(chunks_fts) FROM chunks_fts WHERE chunks_fts "
                             "MATCH '{}' ORDER BY bm25(chunks_fts) LIMIT 20",
                             c.word)},
                base_env};
      case Case::kSameWithoutEmbedder: {
        std::vector<std::string> args{b.path};
        args.insert(args.end(), c.subject.args.begin(), c.subject.args.end());
        return {args, base_env};
      }
      case Case::kTrivialProcess:
        return {{"true"}, base_env};
    }
    return {};
  };
  // A first round that warms the page cache and checks that every command works.
  for (size_t c = 0; c < cases.size(); ++c) {
    for (size_t b = 0; b < cfg.binaries.size(); ++b) {
      std::vector<std::string> args{cfg.binaries[b].path};
      args.insert(args.end(), cases[c].subject.args.begin(), cases[c].subject.args.end());
      outputs[c][b] = MustRun(args, with(cases[c].subject.env)).out;
      auto [yargs, yenv] = yardstick(cases[c], cfg.binaries[b]);
      MustRun(yargs, yenv);
    }
  }
  for (int r = 0; r < cfg.runs; ++r) {
    for (size_t c = 0; c < cases.size(); ++c) {
      for (size_t b = 0; b < cfg.binaries.size(); ++b) {
        std::vector<std::string> args{cfg.binaries[b].path};
        args.insert(args.end(), cases[c].subject.args.begin(), cases[c].subject.args.end());
        auto [yargs, yenv] = yardstick(cases[c], cfg.binaries[b]);
        const bool subject_first = (r + c + b) % 2 == 0;
        Outcome first =
            subject_first ? Run(args, with(cases[c].subject.env), false) : Run(yargs, yenv, false);
        Outcome second =
            subject_first ? Run(yargs, yenv, false) : Run(args, with(cases[c].subject.env), false);
        const Outcome& s = subject_first ? first : second;
        const Outcome& y = subject_first ? second : first;
        if (s.status != 0 || y.status != 0) Die("a timed run failed: " + cases[c].label);
        times[c][b].push_back(s.ms);
        yard[c][b].push_back(y.ms);
      }
    }
  }

  static const char* const kYardNames[] = {"sqlite3 bm25 LIMIT 20", "same, no embedder",
                                           "trivial process"};
  // With several binaries, each after the first is also given as a ratio
  // to the first (below 1: faster than it).
  fmt::print("{:<42}", "command");
  for (size_t b = 0; b < cfg.binaries.size(); ++b) {
    fmt::print(" {:>14} {:>8} {:>8}", cfg.binaries[b].name, "yard", "ratio");
    if (b > 0) fmt::print(" {:>9}", fmt::format("/{}", cfg.binaries[0].name));
  }
  fmt::print("  yardstick\n");
  for (size_t c = 0; c < cases.size(); ++c) {
    fmt::print("{:<42}", cases[c].label);
    const double first = Median(times[c][0]);
    for (size_t b = 0; b < cfg.binaries.size(); ++b) {
      const double s = Median(times[c][b]), y = Median(yard[c][b]);
      fmt::print(" {:>11.1f} ms {:>5.1f} ms {:>7.2f}x", s, y, y > 0 ? s / y : 0);
      if (b > 0) fmt::print(" {:>8.2f}x", first > 0 ? s / first : 0);
    }
    fmt::print("  {}\n", kYardNames[cases[c].yardstick]);
  }
  LongQueries(cfg, data, cfg.dir, base_env);

  // What each command printed, compared between the binaries: a change
  // that makes search faster must not change what it finds.
  fmt::print("\noutput:\n");
  for (size_t c = 0; c < cases.size(); ++c) {
    const std::string& first = outputs[c][0];
    std::string verdict = cfg.binaries.size() > 1 ? "the same from every binary" : "";
    for (size_t b = 1; b < cfg.binaries.size(); ++b) {
      if (outputs[c][b] != first) verdict = "DIFFERS between the binaries";
    }
    fmt::print("  {}: {} lines, {}\n", cases[c].label, std::count(first.begin(), first.end(), '\n'),
               verdict);
  }
  RemoveTemporary();
  return 0;
}

}  // namespace
}  // namespace strovia::homegen

int main(int argc, char** argv) { return strovia::homegen::Main(argc, argv); }
