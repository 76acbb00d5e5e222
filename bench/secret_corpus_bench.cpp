// How well the standard scanner does on the labelled corpus
// (core/redact/corpus_testing.h): per rule, the secrets labelled with it, how
// many were found whole and missed, and the findings it made in ordinary
// text. With --realworld DIR it also counts, per rule, the findings in every
// line of the files under DIR (real transcripts, which hold no secret of
// ours: each one is a false alarm or a secret someone pasted). With
// --ordinary DIR (any number of times) it scans every file under DIR whole,
// as ordinary code and documentation (test sources and fixtures skipped,
// since they hold made-up secrets), and prints the markers per MB per rule.
// With --session DIR (any number of times) the text files under each DIR
// (at most --session-mb MB of each, files taken evenly across the sorted
// list, binary files skipped) are read as the messages of one session, in
// pieces of at most 16 KB cut at line ends: every value found in one is
// known to all, as a session's reader redacts them. It prints the markers
// per MB per rule, and --sample N prints N of them (chosen evenly) with the
// text around each, so that a reader can tell a secret from a false alarm.
// With --cold it prints how long the first scan of a short text takes in
// this process, patterns compiled included, as a command that redacts a
// few snippets pays it.
//
//   build/bench/bench/secret_corpus_bench [--realworld DIR] [--ordinary DIR]...
//       [--session DIR]... [--session-mb MB] [--sample N] [--dump DIR] [--cold]
//
// --dump writes each corpus entry to a file of its own ("0007-secret-jwt.txt",
// "0063-ordinary.txt") and "labels.tsv" (file, label, secret's byte span), so
// that another secret detector can be run over the same corpus.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/redact/corpus_testing.h"
#include "core/redact/known_secrets.h"

namespace {

namespace fs = std::filesystem;
using strovia::redact::StandardScanner;
namespace testing = strovia::redact::testing;

void Dump(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream labels(dir / "labels.tsv");
  int n = 0;
  for (const testing::CorpusEntry& e : testing::Corpus()) {
    const testing::Unmarked u = testing::Unmark(e.text);
    const bool ordinary = e.label == testing::kOrdinary;
    const std::string name = ordinary ? fmt::format("{:04d}-ordinary.txt", n)
                                      : fmt::format("{:04d}-secret-{}.txt", n, e.label);
    std::ofstream(dir / name, std::ios::binary) << u.text << "\n";
    labels << name << "\t" << e.label << "\t" << u.start << "\t" << u.end << "\n";
    ++n;
  }
}

std::map<std::string, int> ScanRealWorld(const fs::path& dir, int& lines) {
  std::map<std::string, int> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      ++lines;
      for (const auto& f : StandardScanner().Scan(line)) ++found[f.RuleID];
    }
  }
  return found;
}

// Files that hold made-up secrets on purpose.
bool IsFixture(const fs::path& p) {
  const std::string s = p.generic_string();
  const std::string name = p.filename().string();
  return s.find("/tests/") != std::string::npos || s.find("/testdata/") != std::string::npos ||
         s.find("/.git/") != std::string::npos || s.find("/build/") != std::string::npos ||
         name.find("_test.") != std::string::npos || name.find("testing.h") != std::string::npos ||
         name.find("secret_samples") != std::string::npos;
}

std::map<std::string, int> ScanOrdinary(const std::vector<std::string>& dirs, double& megabytes) {
  std::map<std::string, int> found;
  int64_t bytes = 0;
  for (const std::string& dir : dirs) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || IsFixture(entry.path())) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      bytes += static_cast<int64_t>(text.size());
      for (const auto& f : StandardScanner().Scan(text)) {
        ++found[f.RuleID];
        if (std::getenv("SECRET_CORPUS_SHOW") != nullptr) {
          fmt::print(
              stderr, "{}: {}: {}\n", entry.path().string(), f.RuleID,
              text.substr(static_cast<size_t>(f.Span.Start),
                          static_cast<size_t>(std::min<int64_t>(f.Span.End - f.Span.Start, 80))));
        }
      }
    }
  }
  megabytes = static_cast<double>(bytes) / (1024.0 * 1024.0);
  return found;
}

// The text files under `dir`, sorted; at most `max_bytes` of them, taken
// evenly across the list so that every part of the tree is read.
std::vector<fs::path> SessionFiles(const std::string& dir, int64_t max_bytes) {
  std::vector<std::pair<fs::path, int64_t>> all;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    const auto size = static_cast<int64_t>(it->file_size(kind));
    if (!kind && size > 0 && size <= (4 << 20)) all.emplace_back(it->path(), size);
  }
  std::sort(all.begin(), all.end());
  int64_t total = 0;
  for (const auto& [p, n] : all) total += n;
  const double keep = total <= max_bytes ? 1.0 : static_cast<double>(max_bytes) / total;
  std::vector<fs::path> out;
  double owed = 0;
  for (const auto& [p, n] : all) {
    owed += keep;
    if (owed < 1.0) continue;
    owed -= 1.0;
    out.push_back(p);
  }
  return out;
}

int ScanSession(const std::vector<std::string>& dirs, double session_mb, int sample) {
  struct Piece {
    std::string file, text;
  };
  std::vector<Piece> pieces;
  int64_t bytes = 0;
  int files = 0;
  for (const std::string& dir : dirs) {
    for (const fs::path& f : SessionFiles(dir, static_cast<int64_t>(session_mb * 1024 * 1024))) {
      std::ifstream in(f, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      if (text.empty() || text.substr(0, 8192).find('\0') != std::string::npos) continue;
      ++files;
      for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.size(), at + (16 << 10));
        if (end < text.size()) {
          const size_t line = text.rfind('\n', end - 1);
          if (line != std::string::npos && line >= at) end = line + 1;
        }
        pieces.push_back({f.string(), text.substr(at, end - at)});
        bytes += static_cast<int64_t>(end - at);
        at = end;
      }
    }
  }
  strovia::redact::KnownSecrets known;
  std::vector<std::vector<strovia::redact::Finding>> found(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    found[i] = StandardScanner().Scan(pieces[i].text);
    known.Add(pieces[i].text, found[i]);
  }
  struct Shown {
    size_t piece;
    strovia::redact::Finding f;
  };
  size_t scanned = 0;
  for (const auto& f : found) scanned += f.size();
  std::vector<Shown> markers;
  std::map<std::string, int> per_rule;
  for (size_t i = 0; i < pieces.size(); ++i) {
    for (const auto& f : known.With(pieces[i].text, found[i])) {
      markers.push_back({i, f});
      ++per_rule[f.RuleID];
    }
  }
  const double megabytes = static_cast<double>(bytes) / (1024.0 * 1024.0);
  fmt::print("one session of {} files, {:.2f} MB in {} pieces: {} markers, {:.2f} per MB\n", files,
             megabytes, pieces.size(), markers.size(),
             static_cast<double>(markers.size()) / megabytes);
  fmt::print("  the scanner alone: {} markers, {:.2f} per MB\n", scanned,
             static_cast<double>(scanned) / megabytes);
  for (const auto& [rule, n] : per_rule) {
    fmt::print("  {:<28} {:>6} {:>8.2f} per MB\n", rule, n, static_cast<double>(n) / megabytes);
  }
  for (int k = 0; k < sample && !markers.empty(); ++k) {
    const Shown& m = markers[static_cast<size_t>(k) * markers.size() / static_cast<size_t>(sample)];
    if (k > 0 &&
        &m == &markers[static_cast<size_t>(k - 1) * markers.size() / static_cast<size_t>(sample)]) {
      continue;
    }
    const std::string& text = pieces[m.piece].text;
    const auto s = static_cast<size_t>(m.f.Span.Start), e = static_cast<size_t>(m.f.Span.End);
    const size_t from = s > 50 ? s - 50 : 0;
    std::string around = text.substr(from, s - from) + "<<" + text.substr(s, e - s) + ">>" +
                         text.substr(e, std::min<size_t>(50, text.size() - e));
    for (char& c : around) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    fmt::print("#{} {} {}\n    {}\n", k, m.f.RuleID, pieces[m.piece].file, around);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string realworld, dump;
  std::vector<std::string> ordinary, session;
  double session_mb = 20;
  int sample = 0;
  bool cold = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--cold") {
      cold = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s requires a value\n", argv[i]);
      return 2;
    }
    if (flag == "--ordinary") {
      ordinary.push_back(argv[++i]);
      continue;
    }
    if (flag == "--session") {
      session.push_back(argv[++i]);
      continue;
    }
    if (flag == "--session-mb" || flag == "--sample") {
      const double v = std::atof(argv[++i]);
      if (v <= 0) {
        std::fprintf(stderr, "%s must be a positive number\n", flag.c_str());
        return 2;
      }
      if (flag == "--sample") {
        sample = static_cast<int>(v);
      } else {
        session_mb = v;
      }
      continue;
    }
    ++i;
    if (flag == "--realworld") {
      realworld = argv[i];
    } else if (flag == "--dump") {
      dump = argv[i];
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (cold) {
    // A search's snippet: prose and code with no secret.
    const std::string snippet =
        "the parser keeps the offset of each line; if err != nil { return err } "
        "and the retry token refresh happens in upload_artifact(path, key)";
    const auto start = std::chrono::steady_clock::now();
    const size_t n = StandardScanner().Scan(snippet).size();
    const auto end = std::chrono::steady_clock::now();
    fmt::print("first scan of a snippet: {:.3f} ms ({} findings)\n",
               std::chrono::duration<double, std::milli>(end - start).count(), n);
    return 0;
  }
  if (!dump.empty()) Dump(dump);
  if (!session.empty()) return ScanSession(session, session_mb, sample);

  std::map<std::string, testing::RuleScore> scores = testing::ScoreCorpus(StandardScanner());
  int lines = 0;
  std::map<std::string, int> real;
  if (!realworld.empty()) real = ScanRealWorld(realworld, lines);
  for (const auto& [rule, n] : real) scores[rule];

  double megabytes = 0;
  std::map<std::string, int> markers;
  if (!ordinary.empty()) markers = ScanOrdinary(ordinary, megabytes);
  for (const auto& [rule, n] : markers) scores[rule];

  fmt::print("{:<28} {:>7} {:>6} {:>7} {:>7} {:>13} {:>10} {:>10}\n", "rule", "secrets", "found",
             "partial", "missed", "false alarms", "real lines", "per MB");
  testing::RuleScore total;
  int real_total = 0, marker_total = 0;
  auto per_mb = [&](int n) { return megabytes > 0 ? static_cast<double>(n) / megabytes : 0.0; };
  for (const auto& [rule, s] : scores) {
    const auto it = real.find(rule);
    const int r = it == real.end() ? 0 : it->second;
    const auto m = markers.find(rule);
    const int k = m == markers.end() ? 0 : m->second;
    fmt::print("{:<28} {:>7} {:>6} {:>7} {:>7} {:>13} {:>10} {:>10.2f}\n", rule, s.secrets, s.found,
               s.partial, s.missed, s.false_alarms, r, per_mb(k));
    total.secrets += s.secrets;
    total.found += s.found;
    total.partial += s.partial;
    total.missed += s.missed;
    total.false_alarms += s.false_alarms;
    real_total += r;
    marker_total += k;
  }
  fmt::print("{:<28} {:>7} {:>6} {:>7} {:>7} {:>13} {:>10} {:>10.2f}\n", "total", total.secrets,
             total.found, total.partial, total.missed, total.false_alarms, real_total,
             per_mb(marker_total));
  if (!realworld.empty()) fmt::print("real transcript lines scanned: {}\n", lines);
  if (!ordinary.empty()) {
    fmt::print("ordinary code and docs scanned: {:.2f} MB, {} markers\n", megabytes, marker_total);
  }
  return 0;
}
