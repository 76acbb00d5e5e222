// The one match step: every rule of a profile over a text read folded and
// as written, the findings mapped back to the bytes as written.
#include <re2/filtered_re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "core/base/parallel.h"
#include "core/base/text.h"
#include "core/redact/made_of.h"
#include "core/redact/rules.h"

namespace strovia::redact::internal {
namespace {

RE2::Options NeedleOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(false);
  o.set_literal(true);
  o.set_max_mem(16 << 20);
  return o;
}

// Every distinct needle of the table, and one set that finds which of them
// a text holds in one pass. The set holds literals only, so it is cheap to
// build; the rules' own patterns are compiled when their needles turn up.
struct Needles {
  std::vector<std::string> words;
  std::map<const Rule*, std::vector<int>> of;  // the needles of each rule
  std::unique_ptr<RE2::Set> set;               // null when it could not be built
};

const Needles& TheNeedles() {
  static const Needles* n = [] {
    auto* out = new Needles();
    std::map<std::string, int, std::less<>> index;
    for (const Rule* r : AllRules()) {
      std::vector<int>& mine = out->of[r];
      if (r->needles.empty()) continue;
      for (std::string_view word : base::Split(r->needles, "|")) {
        auto it = index.find(word);
        if (it == index.end()) {
          it = index.emplace(std::string(word), static_cast<int>(out->words.size())).first;
          out->words.emplace_back(word);
        }
        mine.push_back(it->second);
      }
    }
    auto set = std::make_unique<RE2::Set>(NeedleOptions(), RE2::UNANCHORED);
    bool ok = true;
    for (const std::string& w : out->words) ok = ok && set->Add(w, nullptr) >= 0;
    if (ok && set->Compile()) out->set = std::move(set);
    return out;
  }();
  return *n;
}

// Which needles `view` holds; all of them when the set cannot tell.
std::vector<bool> NeedlesIn(std::string_view view) {
  const Needles& n = TheNeedles();
  if (n.set == nullptr) return std::vector<bool>(n.words.size(), true);
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  if (!n.set->Match(view, &hits, &info) && info.kind != RE2::Set::kNoError) {
    return std::vector<bool>(n.words.size(), true);
  }
  std::vector<bool> out(n.words.size(), false);
  for (int i : hits) {
    if (i >= 0 && static_cast<size_t>(i) < out.size()) out[static_cast<size_t>(i)] = true;
  }
  return out;
}

bool MayMatch(const Rule& r, const std::vector<bool>& present) {
  const auto it = TheNeedles().of.find(&r);
  if (it == TheNeedles().of.end() || it->second.empty()) return true;
  for (int i : it->second) {
    if (present[static_cast<size_t>(i)]) return true;
  }
  return false;
}

// The markers an earlier redaction or purge left in the text: what they
// replaced is gone, and what stands around them is no part of a secret of
// theirs.
std::vector<std::pair<size_t, size_t>> Markers(std::string_view view) {
  std::vector<std::pair<size_t, size_t>> out;
  for (std::string_view head : {std::string_view("[REDACTED:"), std::string_view("[PURGED:")}) {
    for (size_t at = view.find(head); at != std::string_view::npos; at = view.find(head, at + 1)) {
      size_t end = at + head.size();
      while (end < view.size() &&
             (std::isalnum(static_cast<unsigned char>(view[end])) != 0 || view[end] == '_')) {
        ++end;
      }
      if (end < view.size() && view[end] == ']') out.emplace_back(at, end + 1);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool TouchesMarker(const std::vector<std::pair<size_t, size_t>>& markers, size_t start,
                   size_t end) {
  for (const auto& [s, e] : markers) {
    if (s < end && start < e) return true;
  }
  return false;
}

bool TokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("+/=_-").find(c) != std::string_view::npos;
}

// A credential hard-wrapped at the width of a terminal or an editor goes on
// at the start of the next line: a finding that ends a long line takes in
// the next line when all of that is one run of the finding's characters
// (up to a closing quote or punctuation), one that no prose would write.
size_t WrappedEnd(std::string_view view, size_t start, size_t end) {
  if (end - start < 16) return end;
  for (size_t k = start; k < end; ++k) {
    if (!TokenChar(view[k])) return end;
  }
  for (int lines = 0; lines < 64; ++lines) {
    size_t next = end;
    if (next < view.size() && view[next] == '\r') ++next;
    if (next >= view.size() || view[next] != '\n') return end;
    const size_t line_start = view.rfind('\n', end == 0 ? 0 : end - 1);
    const size_t width = end - (line_start == std::string_view::npos ? 0 : line_start + 1);
    if (width < 60) return end;
    ++next;
    size_t run = next;
    while (run < view.size() && TokenChar(view[run])) ++run;
    if (run == next) return end;
    // The rest of the line: nothing, or a closing quote and punctuation;
    // or, after a blank, the rest of the command the line wrapped, when the
    // tail mixes letters and digits as no word does.
    size_t rest = run;
    while (rest < view.size() &&
           std::string_view("\"'`,;)]}").find(view[rest]) != std::string_view::npos) {
      ++rest;
    }
    const bool blank = rest < view.size() && (view[rest] == ' ' || view[rest] == '\t');
    while (rest < view.size() && (view[rest] == ' ' || view[rest] == '\t')) ++rest;
    const std::string_view tail = view.substr(next, run - next);
    const bool line_ends = rest >= view.size() || view[rest] == '\n' || view[rest] == '\r';
    if (!line_ends && !(blank && tail.size() >= 6 && HasDigit(tail) && HasLetter(tail))) {
      return end;
    }
    const bool mixed = HasDigit(tail) || tail.find_first_of("+/=") != std::string_view::npos ||
                       (tail.size() >= 8 && !IsWordOrConstant(tail));
    if (!mixed) return end;
    end = run;
    if (!line_ends) return end;
  }
  return end;
}

// A quoted value hard-wrapped onto the next line: a finding that starts a
// line goes back over the run the line before ends with, when that run
// follows an opening quote the finding's line closes, or ends a line as
// wide as a terminal's with no blank in it; and a finding that ends a line
// right after an opening quote goes on over the next line's run up to the
// closing quote. Either way the two parts are one value.
std::pair<size_t, size_t> WrappedQuoted(std::string_view view, size_t start, size_t end) {
  auto token_run_before = [&](size_t line_end) {
    size_t k = line_end;
    while (k > 0 && TokenChar(view[k - 1])) --k;
    return k;
  };
  if (start > 0 && view[start - 1] == '\n') {
    size_t line_end = start - 1;
    if (line_end > 0 && view[line_end - 1] == '\r') --line_end;
    const size_t run = token_run_before(line_end);
    const size_t line_start = view.rfind('\n', line_end == 0 ? 0 : line_end - 1);
    const size_t width = line_end - (line_start == std::string_view::npos ? 0 : line_start + 1);
    if (line_end - run >= 8 && run > 0) {
      const char open = view[run - 1];
      const bool quoted = (open == '"' || open == '\'') && end < view.size() && view[end] == open;
      const bool terminal = width >= 60 && (open == '=' || open == ':' || open == ' ');
      if (quoted || terminal) start = run;
    }
  }
  if (start > 0 && (view[start - 1] == '"' || view[start - 1] == '\'')) {
    const char open = view[start - 1];
    size_t next = end;
    if (next < view.size() && view[next] == '\r') ++next;
    if (next < view.size() && view[next] == '\n') {
      size_t run = next + 1;
      while (run < view.size() && TokenChar(view[run])) ++run;
      if (run > next + 1 && run < view.size() && view[run] == open) end = run;
    }
  }
  return {start, end};
}

// Whether the entropy of `token` can reach `threshold`: it is at most the
// binary logarithm of the number of distinct characters, so a hex digest
// (sixteen digits at most) never reaches a threshold above four, and is
// told so without the logarithms. Only ASCII is counted; a token holding
// more is left to the full count.
bool EntropyCanReach(std::string_view token, double threshold) {
  uint64_t seen[2] = {0, 0};
  for (const char c : token) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return true;
    seen[u >> 6] |= uint64_t{1} << (u & 63);
  }
  const int distinct = __builtin_popcountll(seen[0]) + __builtin_popcountll(seen[1]);
  // A margin far wider than any rounding of the full count.
  return std::log2(static_cast<double>(distinct)) + 1e-6 >= threshold;
}

// The matches of the entropy rule, which lie each inside one run of its
// characters at least `n` long: most of a text lies in no such run, so the
// pattern reads only the runs, with the text around them as the context of
// its word boundaries.
std::vector<std::pair<size_t, size_t>> TokenRunMatches(const Rule& rule, std::string_view view,
                                                       size_t n, double threshold) {
  if (n == 0 || rule.group != 0 || rule.accept != nullptr || !rule.again.empty()) {
    return FindAll(rule, view);
  }
  std::vector<std::pair<size_t, size_t>> out;
  re2::StringPiece m;
  for (const auto& [from, to] : TokenRuns(view, n)) {
    // A match is part of its run, and holds no more distinct characters:
    // a run of too few (a line of hyphens, a long name) holds none whose
    // entropy is high enough.
    if (!EntropyCanReach(view.substr(from, to - from), threshold)) continue;
    for (size_t pos = from;
         pos < to && rule.re().Match(view, pos, to, RE2::UNANCHORED, &m, 1) && !m.empty();) {
      const auto start = static_cast<size_t>(m.data() - view.data());
      out.emplace_back(start, start + m.size());
      pos = start + m.size();
    }
  }
  return out;
}

// Adds the pattern to `filter` as it reads best: with whole alternatives
// where RE2 takes that form of it, else as it stands. `id` is its place in
// the filter, and `groups` the group of the filter's copy that is each of
// the pattern's own (empty: the pattern as it stands).
bool AddToFilter(re2::FilteredRE2& filter, const std::string& pattern, int& id,
                 std::vector<int>& groups) {
  id = -1;
  if (filter.Add(WithWholeAlternatives(pattern, &groups), PatternOptions(), &id) == RE2::NoError &&
      id >= 0) {
    return true;
  }
  groups.clear();
  return filter.Add(pattern, PatternOptions(), &id) == RE2::NoError && id >= 0;
}

// The literals of each rule read line by line, as LiteralsOf derives them,
// laid out when line_literals.inc was generated (windows_test.cpp writes it
// again), so that a process need not compile every such pattern a second
// time to derive them: the digest of the pattern, and its literals, each
// ended by "\037".
struct LineLiteralsRow {
  uint64_t digest;
  std::string_view literals;
};
constexpr LineLiteralsRow kLineLiterals[] = {
#include "core/redact/line_literals.inc"
};

}  // namespace

std::optional<std::vector<std::string>> GeneratedLineLiterals(const Rule& rule) {
  const uint64_t digest = PatternDigest(rule.pattern);
  for (const LineLiteralsRow& row : kLineLiterals) {
    if (row.digest != digest) continue;
    std::vector<std::string> out;
    for (size_t at = 0; at < row.literals.size();) {
      const size_t end = row.literals.find('\037', at);
      out.emplace_back(row.literals.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  return std::nullopt;
}

namespace {

// Which rules of a profile a text may match, and where, told by literals
// derived from the rules' own patterns: a text that holds none of the
// strings some match of a rule must hold is not matched against that rule,
// and a rule whose every match lies within one line reads only the lines
// that hold one of its own literals. One automaton finds every literal in
// one pass, with where it stands, where one set of the rules themselves
// would build new states for nearly every line of text it has not seen.
// Built on first use; null when it could not be built, and then the needles
// decide and rules read whole texts.
struct Prefilter {
  // The rules are cut into shards, each a filter of its own, built side by
  // side: compiling every pattern is most of what a process's first scan
  // costs, and every worker of an import waits for it. A shard's filter
  // passes every text its own rules may match, so the shards together pass
  // what one filter of all the rules would.
  struct Shard {
    re2::FilteredRE2 filter{2};
    std::vector<size_t> rule_of;  // the profile's index of each filtered pattern
  };
  std::vector<std::unique_ptr<Shard>> shards;
  // For each rule of the profile, its shard, its place in the shard's
  // filter and the groups of the filter's copy of its pattern
  // (AddToFilter): the rule matches with that copy, so each pattern is
  // compiled once.
  std::vector<size_t> shard_of;
  std::vector<int> filter_id;
  std::vector<std::vector<int>> groups;
  size_t atoms = 0;  // the shards' atoms: the first literals
  // For each of those, which atom of which shard it is (one literal may be
  // an atom of several).
  std::vector<std::vector<std::pair<size_t, int>>> atom_of;
  std::vector<std::string> literals;
  std::unique_ptr<LiteralFinder> finder;
  // For each rule of the profile read line by line, the literals whose
  // lines it reads, by their place in `literals`; empty for the others.
  std::vector<std::vector<size_t>> line_literals;
  // For such a rule, its line needles (Rule::line_needles) by their place
  // in `literals`; empty when it has none, or one is no literal here.
  std::vector<std::vector<size_t>> line_needles;
};

// ...and each match holds one of `literals`, none of which spans lines.
bool ReadByLines(const std::vector<std::string>& literals) {
  return !literals.empty() &&
         std::none_of(literals.begin(), literals.end(), [](const std::string& l) {
           return l.find_first_of("\r\n") != std::string::npos;
         });
}

// Shards of the prefilter: a fixed number, so that what a filter passes
// does not depend on the machine, built on as many threads as there are.
constexpr size_t kPrefilterShards = 8;

std::unique_ptr<Prefilter> BuildPrefilter(const Profile& p) {
  auto f = std::make_unique<Prefilter>();
  const size_t n = p.rules.size();
  f->shard_of.resize(n);
  f->filter_id.resize(n);
  f->groups.resize(n);
  const size_t shards = std::min(kPrefilterShards, n);
  for (size_t s = 0; s < shards; ++s) f->shards.push_back(std::make_unique<Prefilter::Shard>());
  for (size_t k = 0; k < n; ++k) {
    f->shard_of[k] = k % shards;
    f->shards[k % shards]->rule_of.push_back(k);
  }
  std::vector<std::vector<std::string>> atoms(shards);
  std::vector<char> built(shards, 0);
  base::ForEachIndex(shards, std::thread::hardware_concurrency(), [&](size_t s) {
    Prefilter::Shard& shard = *f->shards[s];
    for (const size_t k : shard.rule_of) {
      if (!AddToFilter(shard.filter, p.rules[k]->pattern, f->filter_id[k], f->groups[k])) return;
    }
    shard.filter.Compile(&atoms[s]);
    built[s] = 1;
  });
  if (std::find(built.begin(), built.end(), 0) != built.end()) return nullptr;
  std::map<std::string, size_t, std::less<>> index;
  for (size_t s = 0; s < shards; ++s) {
    for (size_t a = 0; a < atoms[s].size(); ++a) {
      auto [it, added] = index.emplace(atoms[s][a], f->literals.size());
      if (added) {
        f->literals.push_back(atoms[s][a]);
        f->atom_of.emplace_back();
      }
      f->atom_of[it->second].emplace_back(s, static_cast<int>(a));
    }
  }
  f->atoms = f->literals.size();
  f->line_literals.resize(p.rules.size());
  f->line_needles.resize(p.rules.size());
  for (size_t k = 0; k < p.rules.size(); ++k) {
    if (!OfOneLine(*p.rules[k])) continue;
    std::optional<std::vector<std::string>> own = GeneratedLineLiterals(*p.rules[k]);
    if (!own) own = LiteralsOf(*p.rules[k]);
    if (!ReadByLines(*own)) continue;
    std::vector<size_t> ids;
    for (const std::string& l : *own) {
      auto [it, added] = index.emplace(l, f->literals.size());
      if (added) f->literals.push_back(l);
      ids.push_back(it->second);
    }
    f->line_literals[k] = std::move(ids);
    // The rule's line needles, where each is a literal the finder finds.
    std::vector<size_t> needles;
    for (std::string_view n : base::Split(p.rules[k]->line_needles, "|")) {
      const auto it = index.find(n);
      if (n.empty() || it == index.end()) {
        needles.clear();
        break;
      }
      needles.push_back(it->second);
    }
    f->line_needles[k] = std::move(needles);
  }
  f->finder = std::make_unique<LiteralFinder>(f->literals);
  return f;
}

const Prefilter* PrefilterOf(const Profile& p) {
  // The two profiles every scan uses, without a lock on each call.
  if (&p == &StandardProfile()) {
    static const Prefilter* standard = BuildPrefilter(p).release();
    return standard;
  }
  if (&p == &StrictProfile()) {
    static const Prefilter* strict = BuildPrefilter(p).release();
    return strict;
  }
  static std::mutex mu;
  static std::map<const Profile*, std::unique_ptr<Prefilter>>* filters =
      new std::map<const Profile*, std::unique_ptr<Prefilter>>();
  std::lock_guard<std::mutex> lock(mu);
  auto [it, added] = filters->try_emplace(&p);
  if (added) it->second = BuildPrefilter(p);
  return it->second.get();
}

}  // namespace

const RE2* SharedPattern(const Rule& rule, std::vector<int>& groups) {
  const Profile& p = StandardProfile();
  const auto at = std::find(p.rules.begin(), p.rules.end(), &rule);
  if (at == p.rules.end()) return nullptr;
  const Prefilter* f = PrefilterOf(p);
  if (f == nullptr) return nullptr;
  const auto k = static_cast<size_t>(at - p.rules.begin());
  groups = f->groups[k];
  return &f->shards[f->shard_of[k]]->filter.GetRE2(f->filter_id[k]);
}

namespace {

// Which rules of `p` may match somewhere in a text, by their place in the
// profile (a rule left out has no match there), and where the literals
// stand. `may` is empty (every rule may match) when the filter cannot tell.
struct Candidates {
  std::vector<bool> may;
  std::vector<LiteralFinder::Hit> hits;
  // Each literal's hits in order: first[literal] and then next[hit], -1
  // for none.
  std::vector<int> first, next;
};

Candidates RulesIn(const Profile& p, std::string_view view) {
  const Prefilter* f = PrefilterOf(p);
  if (f == nullptr) return {};
  Candidates out;
  out.hits = f->finder->Find(view);
  out.first.assign(f->literals.size(), -1);
  out.next.assign(out.hits.size(), -1);
  // The atoms found, by shard.
  std::vector<std::vector<int>> found(f->shards.size());
  for (size_t h = out.hits.size(); h-- > 0;) {
    const auto i = static_cast<size_t>(out.hits[h].literal);
    if (out.first[i] < 0 && i < f->atoms) {
      for (const auto& [shard, atom] : f->atom_of[i]) found[shard].push_back(atom);
    }
    out.next[h] = out.first[i];
    out.first[i] = static_cast<int>(h);
  }
  out.may.assign(p.rules.size(), false);
  std::vector<int> potential;
  for (size_t s = 0; s < f->shards.size(); ++s) {
    const Prefilter::Shard& shard = *f->shards[s];
    shard.filter.AllPotentials(found[s], &potential);
    for (int i : potential) {
      if (i >= 0 && static_cast<size_t>(i) < shard.rule_of.size()) {
        out.may[shard.rule_of[static_cast<size_t>(i)]] = true;
      }
    }
  }
  return out;
}

// The lines of `view` that `p`'s rule `k` reads, or nullopt when it reads
// the whole text.
// The lines that hold one of `literals`, by where they start, in order.
std::vector<size_t> LinesHolding(const std::vector<size_t>& literals, const Candidates& in) {
  std::vector<size_t> lines;
  for (const size_t literal : literals) {
    for (int h = in.first[literal]; h >= 0; h = in.next[static_cast<size_t>(h)]) {
      lines.push_back(in.hits[static_cast<size_t>(h)].line);
    }
  }
  // Each literal's lines come in order, and once each.
  if (literals.size() > 1) {
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  }
  return lines;
}

std::optional<Stretches> LinesFor(const Profile& p, size_t k, std::string_view view,
                                  const Candidates& in) {
  const Prefilter* f = PrefilterOf(p);
  if (f == nullptr || f->line_literals[k].empty()) return std::nullopt;
  std::vector<size_t> lines = LinesHolding(f->line_literals[k], in);
  if (!lines.empty() && !f->line_needles[k].empty()) {
    const std::vector<size_t> also = LinesHolding(f->line_needles[k], in);
    std::vector<size_t> both;
    std::set_intersection(lines.begin(), lines.end(), also.begin(), also.end(),
                          std::back_inserter(both));
    lines = std::move(both);
  }
  return LinesOf(view, lines);
}

// Where `p`'s rule `k` is read in `view`: its windows, or the lines of its
// literals; nullopt for the whole text.
std::optional<Stretches> ToRead(const Profile& p, size_t k, std::string_view view,
                                const Candidates& in) {
  const Rule& rule = *p.rules[k];
  if (rule.windows != nullptr) return rule.windows(view);
  return LinesFor(p, k, view, in);
}

struct Read {
  const MatchText& text;
  std::vector<bool> needles;
  std::vector<std::pair<size_t, size_t>> markers;
  Candidates in;  // the profile's literals it holds, and where
};

std::vector<std::pair<size_t, size_t>> FindWithin(const Rule& rule, std::string_view text,
                                                  const Stretches& windows);

std::vector<std::pair<size_t, size_t>> FindFor(const Profile& p, size_t k, Read& read) {
  const Rule& rule = *p.rules[k];
  const std::string_view view = read.text.view();
  std::optional<Stretches> stretches = ToRead(p, k, view, read.in);
  if (stretches) {
    if (stretches->empty()) return {};
    return FindWithin(rule, view, *stretches);
  }
  return FindAll(rule, view);
}

// The blocks of public material a text holds, which the entropy rule reads
// as random and which are no secret: PEM blocks other than private keys
// (certificates, public keys, PGP public keys and signatures), each from its
// BEGIN line to its END line.
Stretches PublicBlocks(std::string_view view) {
  Stretches out;
  for (size_t at = view.find("-----BEGIN "); at != std::string_view::npos;
       at = view.find("-----BEGIN ", at + 1)) {
    const size_t label_end = view.find("-----", at + 11);
    const size_t line_end = view.find('\n', at);
    if (label_end == std::string_view::npos || label_end > line_end) continue;
    const std::string_view label = view.substr(at + 11, label_end - at - 11);
    if (label.find("PRIVATE") != std::string_view::npos) continue;
    const size_t end = view.find("-----END ", label_end);
    out.emplace_back(at, end == std::string_view::npos ? view.size() : end);
  }
  // A block whose BEGIN line was cut off before the text starts.
  const size_t end = view.find("-----END ");
  const size_t begin = view.find("-----BEGIN ");
  if (end != std::string_view::npos && (begin == std::string_view::npos || end < begin)) {
    const size_t label_end = view.find("-----", end + 9);
    if (label_end != std::string_view::npos &&
        view.substr(end, label_end - end).find("PRIVATE") == std::string_view::npos) {
      out.emplace_back(0, end);
    }
  }
  return out;
}

// Hashes of public content and public keys in their usual places: an npm or
// subresource integrity ("sha512-..."), an SSH public key after its type.
bool IsPublicDigestOrKey(std::string_view view, size_t start, size_t end) {
  const std::string_view run = view.substr(start, end - start);
  for (std::string_view sri : {"sha1-", "sha256-", "sha384-", "sha512-"}) {
    if (base::HasPrefix(run, sri)) return true;
  }
  const size_t from = start > 48 ? start - 48 : 0;
  const std::string_view before = view.substr(from, start - from);
  for (std::string_view type : {"ssh-rsa ", "ssh-ed25519 ", "ssh-dss ", "ecdsa-sha2-nistp",
                                "sk-ssh-ed25519@openssh.com ", "sk-ecdsa-sha2-nistp"}) {
    const size_t at = before.rfind(type);
    if (at != std::string_view::npos &&
        before.substr(at).find_first_of("\r\n") == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The fewest characters of a token left once the name before it is taken
// off: fewer, and what the run held was mostly the name.
constexpr size_t kShortestAssignedToken = 16;

// Where the value of "NAME=value" starts in an entropy run, past the "=";
// 0 when the run is no such assignment (base64's "=" pads only its end).
size_t AssignedNameEnd(std::string_view run) {
  const size_t eq = run.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 >= run.size() || run[eq + 1] == '=') {
    return 0;
  }
  const std::string_view name = run.substr(0, eq);
  const bool is_name = (std::isalpha(static_cast<unsigned char>(name[0])) != 0 || name[0] == '_') &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
                       });
  return is_name ? eq + 1 : 0;
}

// Rule `k` of `p`, or its entropy rule when `k` is past the rules.
void VisitRule(const Profile& p, size_t k, Read& read,
               const std::function<void(const Rule&, size_t, size_t)>& visit) {
  const std::string_view view = read.text.view();
  const bool entropy = k >= p.rules.size();
  const Rule& rule = entropy ? *p.entropy : *p.rules[k];
  const bool pem = rule.id == "pem_private_key";
  std::optional<Stretches> public_blocks;
  for (auto [start, end] : entropy
                               ? TokenRunMatches(rule, view, p.entropy_min_run, p.entropy_threshold)
                               : FindFor(p, k, read)) {
    if (entropy && !EntropyCanReach(view.substr(start, end - start), p.entropy_threshold)) continue;
    if (entropy && ShannonEntropy(view.substr(start, end - start)) < p.entropy_threshold) continue;
    if (entropy) {
      // Paths, links and names made of words are no tokens, nor is public
      // material.
      if (IsNameOfWords(view.substr(start, end - start)) || IsPublicDigestOrKey(view, start, end)) {
        continue;
      }
      if (!public_blocks) public_blocks = PublicBlocks(view);
      const bool in_block =
          std::any_of(public_blocks->begin(), public_blocks->end(),
                      [&](const auto& b) { return b.first < start && end <= b.second; });
      if (in_block) continue;
      // "PGPASSWORD=...", "AccountKey=...": the run holds the name the
      // value was assigned to, which is no part of the secret (and would
      // make every mention of the name a copy of it).
      const size_t name_end = AssignedNameEnd(view.substr(start, end - start));
      if (name_end > 0) {
        if (end - start - name_end < kShortestAssignedToken) continue;
        start += name_end;
      }
    }
    if (!pem) {
      end = WrappedEnd(view, start, end);
      std::tie(start, end) = WrappedQuoted(view, start, end);
    }
    if (!read.markers.empty() && TouchesMarker(read.markers, start, end)) continue;
    const auto [from, to] = read.text.Original(start, end);
    // A run that folding made of accented letters (an alphabet, a table of
    // escapes) is no token: tokens are written in ASCII.
    if (entropy && read.text.normalized() &&
        AccentedLetters(read.text.original().substr(from, to - from)) * 4 >= end - start) {
      continue;
    }
    visit(rule, from, to);
  }
}

// An unquoted value runs through an "&" ("Shoveler&plume91xe"), except
// where a URL's next query field begins ("...&next=/home"): a value of a
// query string ends there.
re2::StringPiece CutAtQueryField(std::string_view text, re2::StringPiece secret) {
  const size_t at = static_cast<size_t>(secret.data() - text.data());
  if (at > 0 && (text[at - 1] == '"' || text[at - 1] == '\'')) return secret;
  const std::string_view value(secret.data(), secret.size());
  for (size_t amp = value.find('&'); amp != std::string_view::npos;
       amp = value.find('&', amp + 1)) {
    size_t k = amp + 1;
    while (k < value.size() &&
           (std::isalnum(static_cast<unsigned char>(value[k])) != 0 ||
            std::string_view("_.-[]").find(value[k]) != std::string_view::npos)) {
      ++k;
    }
    // A character reference the folding left ("&rdquo;") is no part of a
    // value either.
    const char after = k < value.size() ? value[k] : (at + k < text.size() ? text[at + k] : '\0');
    if (k > amp + 1 && after == ';') {
      return amp == 0 ? secret : re2::StringPiece(secret.data(), amp);
    }
    if (k > amp + 1 && (k == value.size() || value[k] == '=')) {
      if (k < value.size() || (at + k < text.size() && text[at + k] == '=')) {
        return amp == 0 ? secret : re2::StringPiece(secret.data(), amp);
      }
    }
  }
  return secret;
}

// An unquoted value ends at a line break written as an escape ("\n" of
// printf, of a JSON string read as written): what follows is the next line.
re2::StringPiece CutAtWrittenBreak(std::string_view text, re2::StringPiece secret) {
  const size_t at = static_cast<size_t>(secret.data() - text.data());
  if (at > 0 && (text[at - 1] == '"' || text[at - 1] == '\'')) return secret;
  const std::string_view value(secret.data(), secret.size());
  for (size_t k = value.find('\\'); k != std::string_view::npos; k = value.find('\\', k + 1)) {
    if (k > 0 && k + 1 < value.size() && (value[k + 1] == 'n' || value[k + 1] == 'r')) {
      return re2::StringPiece(secret.data(), k);
    }
  }
  return secret;
}

// Where the command that goes on at `from` ends: at a shell operator or a
// line end that no backslash continues.
size_t CommandEnd(std::string_view text, size_t from) {
  for (size_t at = text.find_first_of("|;&\r\n", from); at != std::string_view::npos;
       at = text.find_first_of("|;&\r\n", at + 1)) {
    if (text[at] == '\r' || text[at] == '\n') {
      size_t k = at;
      if (text[k] == '\n' && k > 0 && text[k - 1] == '\r') --k;
      if (k > 0 && text[k - 1] == '\\') continue;
    }
    return at;
  }
  return text.size();
}

}  // namespace

namespace {

// FindAll, with the pattern reading only `windows` of `text`: the same
// findings when every match lies inside one of them.
std::vector<std::pair<size_t, size_t>> FindWithin(const Rule& rule, std::string_view text,
                                                  const Stretches& windows) {
  std::vector<std::pair<size_t, size_t>> out;
  const Rule::Compiled& compiled = rule.compiled();
  const RE2& re = *compiled.re;
  const std::vector<int>& secret_groups = compiled.secret_groups;
  const int groups = secret_groups.empty() ? 1 : secret_groups.back() + 1;
  re2::StringPiece few[16];
  std::vector<re2::StringPiece> many;
  if (groups > 16) many.resize(static_cast<size_t>(groups));
  re2::StringPiece* const m = groups > 16 ? many.data() : few;
  auto next_character = [&](size_t at) {
    return at < text.size() ? at + static_cast<size_t>(base::DecodeRune(text, at).width) : at + 1;
  };
  // Looks for further values of a command's option after an accepted
  // match, up to the end of the command.
  auto again = [&](size_t from) {
    const RE2* option = compiled.again.get();
    if (option == nullptr) return from;
    const size_t command_end = CommandEnd(text, from);
    std::vector<re2::StringPiece> g(static_cast<size_t>(option->NumberOfCapturingGroups() + 1));
    size_t at = from;
    while (at < command_end && option->Match(text, at, command_end, RE2::UNANCHORED, g.data(),
                                             static_cast<int>(g.size()))) {
      re2::StringPiece secret;
      for (size_t k = 1; k < g.size() && secret.data() == nullptr; ++k) secret = g[k];
      const size_t match_end = static_cast<size_t>(g[0].data() - text.data()) + g[0].size();
      if (secret.data() != nullptr &&
          (rule.accept == nullptr ||
           rule.accept(std::string_view(secret.data(), secret.size()),
                       std::string_view(g[0].data(), g[0].size()), text))) {
        const size_t s = static_cast<size_t>(secret.data() - text.data());
        out.emplace_back(s, s + secret.size());
      }
      at = match_end > at ? match_end : next_character(at);
    }
    return std::max(from, at);
  };
  size_t pos = 0;
  for (const auto& [from, to] : windows) {
    pos = std::max(pos, from);
    while (pos <= to && re.Match(text, pos, to, RE2::UNANCHORED, m, groups)) {
      const size_t start = static_cast<size_t>(m[0].data() - text.data());
      const size_t end = start + m[0].size();
      re2::StringPiece secret;
      for (size_t k = 0; k < secret_groups.size() && secret.data() == nullptr; ++k) {
        secret = m[static_cast<size_t>(secret_groups[k])];
      }
      if (secret.data() != nullptr) secret = CutAtWrittenBreak(text, CutAtQueryField(text, secret));
      const bool accepted =
          secret.data() != nullptr &&
          (rule.accept == nullptr || rule.accept(std::string_view(secret.data(), secret.size()),
                                                 std::string_view(m[0].data(), m[0].size()), text));
      if (accepted) {
        const size_t s = static_cast<size_t>(secret.data() - text.data());
        out.emplace_back(s, s + secret.size());
        // The search goes on after the secret, not after what the pattern
        // read past it (a blank, a line end), which the next match may need.
        const size_t after = std::max(s + secret.size(), next_character(start));
        pos = end > pos ? again(after) : next_character(pos);
        continue;
      }
      // A rejected candidate gives up the text from its secret on: the next
      // match may need it ("Password='';Pwd=..." holds an empty value, then
      // the real one).
      const size_t resume =
          secret.data() != nullptr ? static_cast<size_t>(secret.data() - text.data()) : end;
      pos = std::max(resume, next_character(start));
      // A command's option given a variable may be given, or be followed by
      // another of its options given, a literal ("-A $AUTH -X ..."): the
      // option is looked for again from there.
      if (compiled.again != nullptr && secret.data() != nullptr) {
        const size_t found = out.size();
        const size_t after = again(resume);
        if (out.size() > found) pos = std::max(pos, after);
      }
    }
  }
  return out;
}

}  // namespace

std::string WithWholeAlternatives(std::string_view pattern, std::vector<int>* groups) {
  std::string out = "(";
  // The capturing groups opened so far in `out`, and the place among them
  // of each group of the pattern's own.
  int opened = 1;
  std::vector<int> own = {0};
  if (groups != nullptr) groups->clear();
  // The flags set so far in each group that is open ("(?i)"): they hold
  // for the group's later alternatives too, so each of those sets them
  // again.
  std::vector<std::string> flags(1);
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out += c;
      out += pattern[++i];
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
        const size_t end = pattern.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out += pattern.substr(i, end + 2 - i);
          i = end + 1;
          continue;
        }
      }
      in_class = c != ']';
      out += c;
      continue;
    }
    switch (c) {
      case '[':
        in_class = true;
        out += c;
        if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
        if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
        break;
      case '(': {
        if (i + 1 >= pattern.size() || pattern[i + 1] != '?') {
          out += "((";
          own.push_back(opened + 1);
          opened += 2;
          flags.emplace_back();
          break;
        }
        size_t j = i + 2;
        if (j < pattern.size() && pattern[j] == 'P') {  // a named group
          const size_t name_end = pattern.find('>', j);
          if (name_end == std::string_view::npos) return std::string(pattern);
          out += pattern.substr(i, name_end + 1 - i);
          out += '(';
          own.push_back(opened + 1);
          opened += 2;
          flags.emplace_back();
          i = name_end;
          break;
        }
        while (j < pattern.size() &&
               (std::isalpha(static_cast<unsigned char>(pattern[j])) != 0 || pattern[j] == '-')) {
          ++j;
        }
        if (j >= pattern.size()) return std::string(pattern);
        if (pattern[j] == ')') {  // flags for the rest of the group
          out += pattern.substr(i, j + 1 - i);
          flags.back() += pattern.substr(i, j + 1 - i);
        } else if (j == i + 2) {  // "(?:"
          out += "((";
          opened += 2;
          flags.emplace_back();
        } else {  // "(?i:"
          out += pattern.substr(i, j + 1 - i);
          out += '(';
          opened += 1;
          flags.emplace_back();
        }
        i = j;
        break;
      }
      case '|':
        out += ")|(";
        opened += 1;
        out += flags.back();
        break;
      case ')':
        if (flags.size() < 2) return std::string(pattern);
        out += "))";
        flags.pop_back();
        break;
      default:
        out += c;
    }
  }
  if (flags.size() != 1 || in_class) return std::string(pattern);
  out += ')';
  if (groups != nullptr) *groups = std::move(own);
  return out;
}

bool OfOneLine(const Rule& r) { return r.one_line && r.again.empty() && r.windows == nullptr; }

uint64_t PatternDigest(std::string_view pattern) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : pattern) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// Where every match holds two literals ("mot" and "passe" of "mot de
// passe"), the shorter one goes.
std::vector<std::string> LiteralsOf(const Rule& rule) {
  re2::FilteredRE2 filter(2);
  int id = -1;
  std::vector<int> groups;
  if (!AddToFilter(filter, rule.pattern, id, groups)) return {};
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  std::vector<int> potential;
  filter.AllPotentials({}, &potential);
  // A pattern the filter passes with no literal found is one it cannot tell.
  if (!potential.empty()) return {};
  // A literal may go while a text that holds every literal but those kept
  // is still passed over: every match then holds one that is kept.
  std::vector<size_t> order(atoms.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return atoms[a].size() < atoms[b].size(); });
  std::vector<bool> kept(atoms.size(), true);
  for (size_t a : order) {
    kept[a] = false;
    std::vector<int> others;
    for (size_t i = 0; i < atoms.size(); ++i) {
      if (!kept[i]) others.push_back(static_cast<int>(i));
    }
    potential.clear();
    filter.AllPotentials(others, &potential);
    if (!potential.empty()) kept[a] = true;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < atoms.size(); ++i) {
    if (kept[i]) out.push_back(atoms[i]);
  }
  return out;
}

std::vector<std::pair<size_t, size_t>> FindAll(const Rule& rule, std::string_view text) {
  return FindWithin(rule, text, {{0, text.size()}});
}

std::optional<Stretches> StretchesToRead(const Rule& rule, std::string_view text) {
  if (!rule.again.empty()) return std::nullopt;
  // Where a scan reads it, with the literals of a profile that holds it.
  for (const Profile* p : {&StandardProfile(), &StrictProfile()}) {
    const auto at = std::find(p->rules.begin(), p->rules.end(), &rule);
    if (at == p->rules.end()) continue;
    return ToRead(*p, static_cast<size_t>(at - p->rules.begin()), text, RulesIn(*p, text));
  }
  if (rule.windows != nullptr) return rule.windows(text);
  return std::nullopt;
}

std::vector<std::pair<size_t, size_t>> FindInWindows(const Rule& rule, std::string_view text) {
  std::optional<Stretches> stretches = StretchesToRead(rule, text);
  if (!stretches) return FindAll(rule, text);
  return FindWithin(rule, text, *stretches);
}

namespace {

// Every finding of one pass over `text`, read folded; with `as_written`
// also read as it stands, which only the check of stored findings asks for
// (a span an older scanner found that way still holds).
void ScanOnce(const Profile& p, std::string_view text,
              const std::function<bool(const Rule&)>& wanted,
              const std::function<void(const Rule&, size_t, size_t)>& visit, bool as_written) {
  auto scan = [&](const MatchText& read_text) {
    // The literals of the rules' patterns are the filter; the needles stand
    // in only where it cannot tell.
    Candidates in = RulesIn(p, read_text.view());
    const bool told = !in.may.empty();
    Read read{read_text, told ? std::vector<bool>() : NeedlesIn(read_text.view()),
              Markers(read_text.view()), std::move(in)};
    for (size_t k = 0; k < p.rules.size(); ++k) {
      const Rule& r = *p.rules[k];
      const bool may = told ? static_cast<bool>(read.in.may[k]) : MayMatch(r, read.needles);
      if (may && (wanted == nullptr || wanted(r))) VisitRule(p, k, read, visit);
    }
    if (p.entropy != nullptr && (wanted == nullptr || wanted(*p.entropy))) {
      VisitRule(p, p.rules.size(), read, visit);
    }
  };
  const MatchText folded(text);
  scan(folded);
  if (as_written && folded.normalized()) scan(MatchText(text, false));
}

// The stretches of a redacted text in which redacting may have made a new
// match: the lines around each marker, with room for the patterns that
// read across lines. Elsewhere the text reads as it did before.
std::vector<std::pair<size_t, size_t>> AroundMarkers(std::string_view shown,
                                                     const std::vector<size_t>& marker_at) {
  constexpr size_t kReach = 512;
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t at : marker_at) {
    size_t from = at > kReach ? at - kReach : 0;
    size_t to = std::min(shown.size(), at + kReach);
    // Whole lines: a pattern anchored at a line start reads it as one.
    const size_t line = from == 0 ? std::string_view::npos : shown.rfind('\n', from);
    from = line == std::string_view::npos ? 0 : line + 1;
    const size_t line_end = shown.find('\n', to);
    to = line_end == std::string_view::npos ? shown.size() : line_end;
    if (!out.empty() && from <= out.back().second) {
      out.back().second = std::max(out.back().second, to);
    } else {
      out.emplace_back(from, to);
    }
  }
  return out;
}

Finding MakeFinding(const Rule& r, size_t start, size_t end) {
  return Finding{std::string(r.id), std::string(r.severity),
                 schema::TextSpan{static_cast<int64_t>(start), static_cast<int64_t>(end)}};
}

// A text redacted with merged findings, and the way back from its offsets
// to the text's.
class Redacted {
 public:
  Redacted(std::string_view text, const std::vector<Finding>& merged) {
    size_t cursor = 0;
    for (const Finding& f : merged) {
      const auto start = static_cast<size_t>(f.Span.Start);
      shown_.append(text.substr(cursor, start - cursor));
      const std::string marker = RedactionMarker(f.RuleID);
      markers_.push_back({shown_.size(), marker.size(), start, static_cast<size_t>(f.Span.End)});
      shown_.append(marker);
      cursor = static_cast<size_t>(f.Span.End);
    }
    shown_.append(text.substr(cursor));
  }

  std::string_view shown() const { return shown_; }
  std::vector<size_t> marker_starts() const {
    std::vector<size_t> out;
    out.reserve(markers_.size());
    for (const Marker& m : markers_) out.push_back(m.at);
    return out;
  }

  // The span of the text that [start, end) of the redacted text stands for:
  // a marker at either edge stands for the whole finding it replaced.
  std::pair<size_t, size_t> Original(size_t start, size_t end) const {
    return {Map(start, false), std::max(Map(start, false), Map(end, true))};
  }

 private:
  struct Marker {
    size_t at, length;  // in the redacted text
    size_t original_at, original_end;
  };

  size_t Map(size_t p, bool end) const {
    size_t shift_from = 0, shift_to = 0;  // a point where the two texts agree
    for (const Marker& m : markers_) {
      if (p < m.at || (end && p == m.at)) break;
      if (p < m.at + m.length || (end && p == m.at + m.length)) {
        return end ? m.original_end : m.original_at;
      }
      shift_from = m.at + m.length;
      shift_to = m.original_end;
    }
    return shift_to + (p - shift_from);
  }

  std::string shown_;
  std::vector<Marker> markers_;
};

}  // namespace

void ForEachFinding(const Profile& p, std::string_view text,
                    const std::function<bool(const Rule&)>& wanted,
                    const std::function<void(const Rule&, size_t, size_t)>& visit,
                    bool as_written) {
  std::vector<Finding> older, deferred;
  ScanOnce(
      p, text, wanted,
      [&](const Rule& r, size_t start, size_t end) {
        (r.deferred ? deferred : older).push_back(MakeFinding(r, start, end));
        visit(r, start, end);
      },
      as_written);
  // What a reader is shown must scan clean too. Redacting a secret can
  // change how the text around it reads (a command's separator gone with
  // it, two arguments now side by side), so the redacted text is scanned
  // again, near its markers, where alone it can read differently, and what
  // it holds outside the markers is a finding of the text as well, until
  // nothing new turns up.
  for (int round = 0; round < 8 && !(older.empty() && deferred.empty()); ++round) {
    const Redacted redacted(text, MergeDeferred(MergeFindings(older), MergeFindings(deferred)));
    bool more = false;
    for (const auto& [from, to] : AroundMarkers(redacted.shown(), redacted.marker_starts())) {
      const std::string_view window = redacted.shown().substr(from, to - from);
      ScanOnce(
          p, window, wanted,
          [&](const Rule& r, size_t start, size_t end) {
            const auto [a, b] = redacted.Original(from + start, from + end);
            if (a >= b) return;
            (r.deferred ? deferred : older).push_back(MakeFinding(r, a, b));
            visit(r, a, b);
            more = true;
          },
          as_written);
    }
    if (!more) break;
  }
}

std::vector<Finding> CollectFindings(const Profile& p, std::string_view text,
                                     const std::function<bool(const Rule&)>& wanted) {
  std::vector<Finding> found, deferred;
  ForEachFinding(p, text, wanted, [&](const Rule& r, size_t start, size_t end) {
    (r.deferred ? deferred : found).push_back(MakeFinding(r, start, end));
  });
  return MergeDeferred(MergeFindings(std::move(found)), MergeFindings(std::move(deferred)));
}

}  // namespace strovia::redact::internal
