// Random histories of one session's copies (forks at the last line, a copy
// taking another's message, cuts, resent lines, texts edited in one copy,
// copies made and removed), in Claude Code's and Codex's shapes, driven
// through capture passes. After every pass the archive is what the union of
// the copies whole gives (the same passes with the tails path barred, ids
// included) and what one clean pass over the same files gives.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/files.h"
#include "core/base/sql/sql.h"
#include "core/capture/reconcile_testing.h"
#include "core/capture/reconciler.h"
#include "core/importer/importer_testing.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/risk_events.h"

namespace strovia::capture {
namespace {

const std::string kHistClaudeSession = "5a1e0c2d-7b3f-4e6a-9c8d-0e1f2a3b4c5d";
const std::string kHistThread = "0199a000-0000-7000-8000-0000000000ab";

// The tails path is held to the copies whole row for row, ids included; a
// clean pass, which may number moved rows apart, to what the rows say.
constexpr testing::DigestOf kHistWhole{.MessageIDs = true, .EventIDs = true, .Metadata = true};
constexpr testing::DigestOf kHistClean{.MessageIDs = false, .EventIDs = false, .Metadata = true};

// One line of a copy: a message, with a shell command as its event.
struct HistMsg {
  std::string id;
  int64_t at = 0;  // milliseconds after the session's start
  bool user = true;
  std::string text;
  std::string command;
};

// A time `ms` after 09:00 (Claude Code) or 10:00 (Codex) of a day.
std::string HistTime(const std::string& day, int hour, int64_t ms) {
  const int64_t s = ms / 1000;
  return fmt::format("{}T{:02d}:{:02d}:{:02d}.{:03d}Z", day, hour + s / 3600, (s / 60) % 60, s % 60,
                     ms % 1000);
}

std::string HistClaudeLine(const HistMsg& m) {
  const std::string at = HistTime("2026-03-01", 9, m.at);
  if (m.user) {
    return fmt::format(
        R"({{"type":"user","sessionId":"{}","cwd":"/home/dev/shop","uuid":"{}","timestamp":"{}","message":{{"role":"user","content":"{}"}}}})"
        "\n",
        kHistClaudeSession, m.id, at, m.text);
  }
  std::string content = fmt::format(R"({{"type":"text","text":"{}"}})", m.text);
  if (!m.command.empty()) {
    content += fmt::format(R"(,{{"type":"tool_use","name":"Bash","input":{{"command":"{}"}}}})",
                           m.command);
  }
  return fmt::format(
      R"({{"type":"assistant","sessionId":"{}","uuid":"{}","timestamp":"{}","message":{{"role":"assistant","content":[{}]}}}})"
      "\n",
      kHistClaudeSession, m.id, at, content);
}

std::string HistCodexLine(const HistMsg& m) {
  const std::string at = HistTime("2026-01-05", 10, m.at);
  std::string out = fmt::format(
      R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"{}","content":[{{"type":"{}","text":"{}"}}]}}}})"
      "\n",
      at, m.user ? "user" : "assistant", m.user ? "input_text" : "output_text", m.text);
  if (!m.command.empty()) {
    out += fmt::format(
        R"({{"timestamp":"{0}","type":"response_item","payload":{{"type":"function_call","name":"exec_command","arguments":"{{\"cmd\":\"{1}\"}}","call_id":"call-{2}"}}}})"
        "\n"
        R"({{"timestamp":"{0}","type":"response_item","payload":{{"type":"function_call_output","call_id":"call-{2}","output":"done"}}}})"
        "\n",
        at, m.command, m.id);
  }
  return out;
}

// One agent's copies of the session: where they live and how they read.
struct HistShape {
  std::string source_type;
  std::string root;
  std::function<std::string(char)> file;
  std::string header;
  std::string (*line)(const HistMsg&);
};

const HistShape kHistShapes[] = {
    {"claude_code", "claude/projects",
     [](char c) {
       return fmt::format("claude/projects/-home-dev-shop-{}/{}.jsonl", c, kHistClaudeSession);
     },
     "", HistClaudeLine},
    {"codex", "codex/sessions",
     [](char c) {
       return fmt::format("codex/sessions/2026/01/0{}/rollout-2026-01-05T10-00-00-{}.jsonl",
                          c - 'a' + 1, kHistThread);
     },
     fmt::format(
         R"({{"timestamp":"2026-01-05T10:00:00.000Z","type":"session_meta","payload":{{"id":"{}","timestamp":"2026-01-05T10:00:00.000Z","cwd":"/home/dev/shop","originator":"codex_cli_rs","cli_version":"0.50.0"}}}})"
         "\n",
         kHistThread),
     HistCodexLine},
};

// The copies as files: each a list of lines.
using HistCopies = std::map<char, std::vector<HistMsg>>;

void HistWrite(const testing::TempDir& dir, const HistShape& shape, const HistCopies& copies) {
  for (char c : {'a', 'b', 'c'}) {
    const std::string path = dir.Path(shape.file(c));
    auto it = copies.find(c);
    if (it == copies.end()) {
      (void)base::Remove(path);  // not there, or gone
      continue;
    }
    std::string text = shape.header;
    for (const HistMsg& m : it->second) text += shape.line(m);
    // Rewritten only when it changed, so that a copy left alone keeps its
    // watermark.
    auto was = base::ReadFile(path);
    if (!was || *was != text) dir.Write(shape.file(c), text);
  }
}

std::unique_ptr<sqlite::Store> HistOpen(const std::string& path) {
  auto store = sqlite::Store::Open(path);
  EXPECT_TRUE(store) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

void HistPass(sqlite::Store* store, const testing::TempDir& dir, const HistShape& shape) {
  Reconciler r;
  r.Store = store;
  r.Sources = {SourceConfig{shape.source_type, dir.Path(shape.root), "", "", ""}};
  r.Now = [] { return base::Time::Unix(1'800'000'000); };
  ReconcileResult result = r.Reconcile(base::Context::Background());
  ASSERT_TRUE(result.Status) << result.Status.error().message();
  for (const FileError& e : result.Summary.Errors) {
    ADD_FAILURE() << e.Path << ": " << e.Err.message();
  }
}

// Changes to the copies, and a history's made up from a seed.
class HistMaker {
 public:
  explicit HistMaker(uint32_t seed) : rng_(seed) {}

  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  bool Chance(int percent) { return Pick(100) < percent; }

  HistMsg New(int64_t at) {
    HistMsg m;
    const int n = next_++;
    m.user = n % 2 == 0;
    m.id = fmt::format("{}-{}", m.user ? "u" : "a", n);
    m.at = at;
    m.text = fmt::format("turn {} {}", n, std::string(pad_, static_cast<char>('a' + n % 26)));
    if (!m.user && n % 4 == 1) m.command = fmt::format("make step-{}", n);
    return m;
  }
  HistMsg Next() {
    clock_ += 1000 + Pick(500);
    return New(clock_);
  }

  // A session of `n` lines in copy a, and a copy b that holds its first
  // `shared` lines. Long lines (`long_lines`) make the last 64 KiB of a
  // copy some 50 of them, so that a copy that grew is read from there on;
  // short ones, whole.
  HistCopies Start(int n, int shared, bool long_lines) {
    pad_ = long_lines ? 1100 : 60;
    HistCopies copies;
    for (int i = 0; i < n; ++i) copies['a'].push_back(Next());
    copies['b'].assign(copies['a'].begin(), copies['a'].begin() + shared);
    return copies;
  }

  std::string Grow(HistCopies& copies, char c, int k) {
    for (int i = 0; i < k; ++i) copies[c].push_back(Next());
    return fmt::format("{} grew by {}", c, k);
  }
  std::string GrowBoth(HistCopies& copies, char c, char d, int k) {
    for (int i = 0; i < k; ++i) {
      HistMsg m = Next();
      copies[c].push_back(m);
      copies[d].push_back(std::move(m));
    }
    return fmt::format("{} and {} grew by the same {}", c, d, k);
  }
  // Each copy ends with a line of its own, `d`'s the earlier.
  std::string Fork(HistCopies& copies, char c, char d) {
    clock_ += 3000;
    copies[c].push_back(New(clock_));
    copies[d].push_back(New(clock_ - 1000 - Pick(800)));
    forked_ = {c, d};
    return fmt::format("{} and {} forked at their last line", c, d);
  }
  // `c` takes the last line `d` holds and it lacks, after its own.
  std::string Take(HistCopies& copies, char c, char d) {
    const std::vector<HistMsg>& other = copies[d];
    std::vector<HistMsg>& own = copies[c];
    for (size_t i = other.size(); i-- > 0;) {
      const HistMsg& m = other[i];
      if (std::none_of(own.begin(), own.end(), [&](const HistMsg& o) { return o.id == m.id; })) {
        own.push_back(m);
        return fmt::format("{} took {}'s {}", c, d, m.id);
      }
    }
    return "nothing";
  }
  // The text of the line `back` from the end rewritten in `c`: another
  // message where messages are told apart by their text, another version
  // where by their id.
  std::string Edit(HistCopies& copies, char c, size_t back) {
    std::vector<HistMsg>& own = copies[c];
    HistMsg& m = own[own.size() - 1 - std::min(back, own.size() - 1)];
    m.text += " edited";
    return fmt::format("{} edited {}", c, m.id);
  }

  // `c` grows by the lines `d` holds beyond its length, as they were first
  // written (before any edit).
  std::string CatchUp(HistCopies& copies, char c, char d) {
    const std::vector<HistMsg>& other = copies[d];
    std::vector<HistMsg>& own = copies[c];
    for (size_t i = own.size(); i < other.size(); ++i) {
      HistMsg m = other[i];
      if (m.text.ends_with(" edited")) m.text.resize(m.text.find(" edited"));
      own.push_back(std::move(m));
    }
    return fmt::format("{} caught up with {}", c, d);
  }

  // One change, made up. A fork is often followed by one copy taking the
  // other's line, as a session resumed from either copy does.
  std::string Change(HistCopies& copies) {
    if (forked_ && Chance(60)) {
      auto [c, d] = *std::exchange(forked_, std::nullopt);
      if (copies.contains(c) && copies.contains(d)) {
        return Chance(50) ? Take(copies, c, d) : Take(copies, d, c);
      }
    }
    std::vector<char> present;
    for (const auto& [c, lines] : copies) present.push_back(c);
    auto any = [&] { return present[static_cast<size_t>(Pick(static_cast<int>(present.size())))]; };
    const char c = any();
    char d = c;
    while (present.size() > 1 && d == c) d = any();
    std::vector<HistMsg>& own = copies[c];
    switch (Pick(13)) {
      case 0:
      case 1:
        return Grow(copies, c, 1 + Pick(3));
      case 2:
        return d == c ? "nothing" : GrowBoth(copies, c, d, 1 + Pick(2));
      case 3:
      case 4:
        return d == c ? "nothing" : Fork(copies, c, d);
      case 5:
      case 6:
        return d == c ? "nothing" : Take(copies, c, d);
      case 7: {
        if (own.size() < 4) return "nothing";
        own.resize(static_cast<size_t>(3 + Pick(static_cast<int>(own.size()) - 3)));
        return fmt::format("{} cut to {}", c, own.size());
      }
      case 8: {
        const size_t back = std::min<size_t>(own.size(), 5);
        own.push_back(own[own.size() - 1 - static_cast<size_t>(Pick(static_cast<int>(back)))]);
        return fmt::format("{} sent {} again", c, own.back().id);
      }
      case 9:
      case 10:
        return Edit(copies, c, static_cast<size_t>(Pick(8)));
      case 11: {
        for (char e : {'a', 'b', 'c'}) {
          if (copies.contains(e)) continue;
          const std::vector<HistMsg>& from = copies[c];
          copies[e].assign(from.begin(), from.begin() + 1 + Pick(static_cast<int>(from.size())));
          return fmt::format("{} made from {}", e, c);
        }
        return "nothing";
      }
      default: {
        if (copies.size() < 2) return "nothing";
        copies.erase(c);
        return fmt::format("{} removed", c);
      }
    }
  }

 private:
  std::mt19937 rng_;
  std::optional<std::pair<char, char>> forked_;
  size_t pad_ = 60;
  int next_ = 0;
  int64_t clock_ = 0;
};

void HistForgetUnions(const std::string& db) {
  auto conn = sql::Connection::Open(db);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->Exec("DELETE FROM session_import_digests"));
}

// A history: the copies it starts with, then the changes before each
// pass.
using HistStep = std::function<std::string(HistMaker&, HistCopies&)>;

// Runs one history: after each pass, the archive that may read tails
// equals the one whose passes read every copy whole, ids included, and
// holds what one clean pass over the files there holds (after the last
// pass only, unless `clean_every_pass`: the union of the copies whole is a
// function of the copies, which a clean pass checks once). Returns how
// many unions took the tails path.
int64_t HistRun(const HistShape& shape, uint32_t seed, HistCopies copies,
                const std::vector<HistStep>& steps, HistMaker& make, bool clean_every_pass) {
  testing::TempDir dir;
  auto tails = HistOpen(dir.Path("tails.db"));
  auto whole = HistOpen(dir.Path("whole.db"));
  EXPECT_TRUE(tails && whole);
  if (!tails || !whole) return 0;
  const int64_t tails_before = importer::testing::UnitedFromTails();
  std::string story = "start";
  for (size_t pass = 0; pass <= steps.size(); ++pass) {
    if (pass > 0) story += "; " + steps[pass - 1](make, copies);
    SCOPED_TRACE(fmt::format("seed {} after: {}", seed, story));
    HistWrite(dir, shape, copies);
    HistPass(tails.get(), dir, shape);
    HistForgetUnions(dir.Path("whole.db"));
    HistPass(whole.get(), dir, shape);
    if (::testing::Test::HasFailure()) return 0;
    EXPECT_EQ(testing::SessionsDigest(*tails, kHistWhole),
              testing::SessionsDigest(*whole, kHistWhole))
        << "the tails path against the copies whole";
    if (!clean_every_pass && pass < steps.size()) continue;

    testing::TempDir clean_dir;
    HistWrite(clean_dir, shape, copies);
    auto clean = HistOpen(clean_dir.Path("clean.db"));
    if (!clean) return 0;
    HistPass(clean.get(), clean_dir, shape);
    EXPECT_EQ(testing::SessionsDigest(*tails, kHistClean),
              testing::SessionsDigest(*clean, kHistClean))
        << "against one clean pass";
    if (::testing::Test::HasFailure()) return 0;
  }
  return importer::testing::UnitedFromTails() - tails_before;
}

// The histories of the issues seen, by hand: forks at the last line that a
// copy then takes, and texts edited in one copy while the other grows; of a
// session whose copies' tails tie in past its start, and of a short one.
TEST(CopiesProperty, ForksTakenAndTextsEditedEndAsTheCopiesWhole) {
  const struct {
    std::string name;
    std::vector<HistStep> steps;
    bool b_behind = false;  // copy b holds the first three quarters of the session only
  } cases[] = {
      {"the copy with the later line takes the earlier",
       {[](HistMaker& m, HistCopies& c) { return m.Fork(c, 'a', 'b'); },
        [](HistMaker& m, HistCopies& c) { return m.Take(c, 'a', 'b'); },
        [](HistMaker& m, HistCopies& c) { return m.GrowBoth(c, 'a', 'b', 2); },
        [](HistMaker& m, HistCopies& c) { return m.Grow(c, 'a', 1); }}},
      {"the copy with the earlier line takes the later",
       {[](HistMaker& m, HistCopies& c) { return m.Fork(c, 'a', 'b'); },
        [](HistMaker& m, HistCopies& c) { return m.Take(c, 'b', 'a'); },
        [](HistMaker& m, HistCopies& c) { return m.Grow(c, 'b', 2); }}},
      {"both take, then both grow",
       {[](HistMaker& m, HistCopies& c) { return m.Fork(c, 'b', 'a'); },
        [](HistMaker& m, HistCopies& c) {
          return m.Take(c, 'a', 'b') + ", " + m.Take(c, 'b', 'a');
        },
        [](HistMaker& m, HistCopies& c) { return m.GrowBoth(c, 'a', 'b', 1); }}},
      {"two texts edited in one copy, then the other grows",
       {[](HistMaker& m, HistCopies& c) { return m.Edit(c, 'b', 1) + ", " + m.Edit(c, 'b', 3); },
        [](HistMaker& m, HistCopies& c) { return m.Grow(c, 'a', 1); },
        [](HistMaker& m, HistCopies& c) { return m.Grow(c, 'b', 1); },
        [](HistMaker& m, HistCopies& c) { return m.Grow(c, 'a', 2); }}},
      {"a copy ahead edits two lines, the other then grows by them as they were",
       {[](HistMaker& m, HistCopies& c) { return m.Edit(c, 'a', 3) + ", " + m.Edit(c, 'a', 6); },
        [](HistMaker& m, HistCopies& c) {
          return m.CatchUp(c, 'b', 'a') + ", " + m.Grow(c, 'b', 1);
        },
        [](HistMaker& m, HistCopies& c) { return m.Grow(c, 'b', 1); },
        [](HistMaker& m, HistCopies& c) { return m.Grow(c, 'a', 1); }},
       true},
      {"a text edited in the first copy, then both grow alike",
       {[](HistMaker& m, HistCopies& c) { return m.Edit(c, 'a', 2); },
        [](HistMaker& m, HistCopies& c) { return m.GrowBoth(c, 'a', 'b', 1); },
        [](HistMaker& m, HistCopies& c) { return m.GrowBoth(c, 'a', 'b', 2); }}},
  };
  for (const HistShape& shape : kHistShapes) {
    for (const auto& c : cases) {
      for (const int lines : {70, 12}) {
        SCOPED_TRACE(fmt::format("{}, {} lines: {}", shape.source_type, lines, c.name));
        HistMaker make(7);
        HistRun(shape, 0, make.Start(lines, c.b_behind ? lines * 3 / 4 : lines, lines > 12),
                c.steps, make, true);
        if (HasFailure()) return;
      }
    }
  }
}

TEST(CopiesProperty, EveryPassEndsAsTheCopiesWholeAndAsOneCleanPass) {
  for (const HistShape& shape : kHistShapes) {
    SCOPED_TRACE(shape.source_type);
    int64_t from_tails = 0;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      HistMaker make(seed);
      const bool long_lines = seed % 4 == 0;
      const int n = long_lines ? 50 + make.Pick(40) : 4 + make.Pick(16);
      HistCopies copies = make.Start(n, n / 2 + make.Pick(n / 2 + 1), long_lines);
      std::vector<HistStep> steps(static_cast<size_t>(3 + make.Pick(3)),
                                  [](HistMaker& m, HistCopies& c) {
                                    std::string story = m.Change(c);
                                    if (m.Chance(30)) story += ", " + m.Change(c);
                                    return story;
                                  });
      from_tails += HistRun(shape, seed, std::move(copies), steps, make, false);
      if (HasFailure()) return;
    }
    // The histories reach the tails path, or they prove nothing of it.
    EXPECT_GT(from_tails, 0);
    RecordProperty("united_from_tails_" + shape.source_type, static_cast<int>(from_tails));
  }
}

}  // namespace
}  // namespace strovia::capture
