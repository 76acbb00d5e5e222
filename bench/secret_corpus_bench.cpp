// How well the standard scanner does on the labelled corpus
// (core/redact/corpus_testing.h): per rule, the secrets labelled with it, how
// many were found whole and missed, and the findings it made in ordinary
// text. With --realworld DIR it also counts, per rule, the findings in every
// line of the files under DIR (real transcripts, which hold no secret of
// ours: each one is a false alarm or a secret someone pasted).
//
//   build/bench/bench/secret_corpus_bench [--realworld DIR] [--dump DIR]
//
// --dump writes each corpus entry to a file of its own ("0007-secret-jwt.txt",
// "0063-ordinary.txt") and "labels.tsv" (file, label, secret's byte span), so
// that another secret detector can be run over the same corpus.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "core/redact/corpus_testing.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::string realworld, dump;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--realworld") {
      realworld = argv[i + 1];
    } else if (flag == "--dump") {
      dump = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (!dump.empty()) Dump(dump);

  std::map<std::string, testing::RuleScore> scores = testing::ScoreCorpus(StandardScanner());
  int lines = 0;
  std::map<std::string, int> real;
  if (!realworld.empty()) real = ScanRealWorld(realworld, lines);
  for (const auto& [rule, n] : real) scores[rule];

  fmt::print("{:<28} {:>7} {:>6} {:>7} {:>13} {:>10}\n", "rule", "secrets", "found", "missed",
             "false alarms", "real lines");
  testing::RuleScore total;
  int real_total = 0;
  for (const auto& [rule, s] : scores) {
    const auto it = real.find(rule);
    const int r = it == real.end() ? 0 : it->second;
    fmt::print("{:<28} {:>7} {:>6} {:>7} {:>13} {:>10}\n", rule, s.secrets, s.found, s.missed,
               s.false_alarms, r);
    total.secrets += s.secrets;
    total.found += s.found;
    total.missed += s.missed;
    total.false_alarms += s.false_alarms;
    real_total += r;
  }
  fmt::print("{:<28} {:>7} {:>6} {:>7} {:>13} {:>10}\n", "total", total.secrets, total.found,
             total.missed, total.false_alarms, real_total);
  if (!realworld.empty()) fmt::print("real transcript lines scanned: {}\n", lines);
  return 0;
}
