// A session two transcripts hold, captured pass after pass by the daemon
// while the copies fork, take each other's lines and disagree on a text:
// after every pass the archive holds the session as one clean pass over
// the same files gives it, in order and in what each message says.
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "tests/e2e/archive_files.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

const std::string kOrderClaude = "7c2d9e1f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
const std::string kOrderThread = "0199a000-0000-7000-8000-0000000000c7";

// One line of a copy: a message `at` seconds into the session. Its text is
// long, so that a copy's last 64 KiB hold only its last lines and a pass
// reads a grown copy from there.
struct OrderLine {
  std::string id;
  int at;
  std::string text;
};

std::string OrderPad(const OrderLine& l) { return std::string(1200, 'a' + l.at % 26); }

// Where each agent keeps a copy, and how it writes a line.
struct OrderAgent {
  std::string name;
  std::string (*file)(char copy);
  std::string header;
  std::string (*line)(const OrderLine&);
};

const OrderAgent kOrderAgents[] = {
    {"claude_code",
     [](char c) {
       return fmt::format(".claude/projects/-home-dev-shop-{}/{}.jsonl", c, kOrderClaude);
     },
     "",
     [](const OrderLine& l) {
       return fmt::format(
           R"({{"type":"user","sessionId":"{}","uuid":"{}","timestamp":"2026-03-01T09:{:02d}:{:02d}.000Z","message":{{"role":"user","content":"{} {}"}}}})"
           "\n",
           kOrderClaude, l.id, l.at / 60, l.at % 60, l.text, OrderPad(l));
     }},
    {"codex",
     [](char c) {
       return fmt::format(".codex/sessions/2026/01/0{}/rollout-2026-01-05T10-00-00-{}.jsonl",
                          c - 'a' + 1, kOrderThread);
     },
     fmt::format(
         R"({{"timestamp":"2026-01-05T10:00:00.000Z","type":"session_meta","payload":{{"id":"{}","timestamp":"2026-01-05T10:00:00.000Z","cwd":"/home/dev/shop","originator":"codex_cli_rs","cli_version":"0.50.0"}}}})"
         "\n",
         kOrderThread),
     [](const OrderLine& l) {
       return fmt::format(
           R"({{"timestamp":"2026-01-05T10:{:02d}:{:02d}.000Z","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"{} {}"}}]}}}})"
           "\n",
           l.at / 60, l.at % 60, l.text, OrderPad(l));
     }},
};

class CopiesOrderE2E : public ::testing::TestWithParam<OrderAgent> {
 protected:
  void Write(char copy, const std::vector<OrderLine>& lines, const std::string& home) {
    std::string text = GetParam().header;
    for (const OrderLine& l : lines) text += GetParam().line(l);
    WriteText(home + "/" + GetParam().file(copy), text);
  }

  // The session's messages in order, each its start and whether edited.
  std::string Order(const std::string& data) {
    return QueryText(data + "/strovia.db",
                     "SELECT group_concat(substr(text, 1, instr(text, ' ') - 1) || "
                     "CASE WHEN text LIKE '% edited %' THEN ' (edited)' ELSE '' END, ' | ') "
                     "FROM (SELECT text FROM messages ORDER BY session_id, seq)");
  }

  // A capture pass over the copies, then the same files captured by one
  // clean pass in a home of their own: the two orders.
  std::pair<std::string, std::string> Pass(const std::map<char, std::vector<OrderLine>>& copies) {
    for (const auto& [c, lines] : copies) Write(c, lines, home_);
    Result r = RunStrovia({"daemon", "start", "--once", "--data-dir", data_}, Env(home_));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    TempDir clean;
    for (const auto& [c, lines] : copies) Write(c, lines, clean / "home");
    Result c = RunStrovia({"daemon", "start", "--once", "--data-dir", clean / "data"},
                          Env(clean / "home"));
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    return {Order(data_), Order(clean / "data")};
  }

  TempDir tmp_;
  const std::string home_ = tmp_ / "home";
  const std::string data_ = tmp_ / "data";
};

// A session of 60 lines in both copies, which then fork at their last line
// (copy a's later than copy b's), and copy a takes b's line after its own.
TEST_P(CopiesOrderE2E, AForkTakenByTheCopyWithTheLaterLineIsOrderedAsOneCleanPass) {
  std::vector<OrderLine> shared;
  for (int i = 0; i < 60; ++i) shared.push_back({fmt::format("m-{}", i), i, fmt::format("m{}", i)});
  std::map<char, std::vector<OrderLine>> copies = {{'a', shared}, {'b', shared}};
  auto [got, clean] = Pass(copies);
  EXPECT_EQ(got, clean);

  const OrderLine late{"late", 62, "late"}, early{"early", 61, "early"};
  copies['a'].push_back(late);
  copies['b'].push_back(early);
  std::tie(got, clean) = Pass(copies);
  EXPECT_EQ(got, clean) << "forked";
  EXPECT_TRUE(got.ends_with("early | late")) << got;

  copies['a'].push_back(early);
  std::tie(got, clean) = Pass(copies);
  EXPECT_EQ(got, clean) << "the later copy took the earlier line";
  EXPECT_TRUE(got.ends_with("late | early")) << got;

  for (const char c : {'a', 'b'}) copies[c].push_back({"after", 63, "after"});
  std::tie(got, clean) = Pass(copies);
  EXPECT_EQ(got, clean) << "both grew";
  EXPECT_TRUE(got.ends_with("late | early | after")) << got;
}

// Copy b, ahead of copy a, rewrites two of its lines; then copy a grows
// by those lines as they were, and on; then b grows: each pass shows what a
// clean pass over the same files shows, whichever copy was read first.
TEST_P(CopiesOrderE2E, CopiesThatDisagreeOnATextShowWhatOneCleanPassShows) {
  std::vector<OrderLine> lines;
  for (int i = 0; i < 60; ++i) lines.push_back({fmt::format("m-{}", i), i, fmt::format("m{}", i)});
  std::map<char, std::vector<OrderLine>> copies = {
      {'a', std::vector<OrderLine>(lines.begin(), lines.begin() + 50)}, {'b', lines}};
  auto [got, clean] = Pass(copies);
  EXPECT_EQ(got, clean);

  for (const size_t i : {55u, 57u}) copies['b'][i].text += " edited";
  std::tie(got, clean) = Pass(copies);
  EXPECT_EQ(got, clean) << "b edited";
  copies['a'].insert(copies['a'].end(), lines.begin() + 50, lines.end());
  copies['a'].push_back({"a-1", 61, "a1"});
  std::tie(got, clean) = Pass(copies);
  EXPECT_EQ(got, clean) << "a grew by the lines as they were";
  copies['a'].push_back({"a-2", 62, "a2"});
  std::tie(got, clean) = Pass(copies);
  EXPECT_EQ(got, clean) << "a grew again";
  copies['b'].push_back({"b-1", 63, "b1"});
  std::tie(got, clean) = Pass(copies);
  EXPECT_EQ(got, clean) << "b grew";
}

INSTANTIATE_TEST_SUITE_P(Agents, CopiesOrderE2E, ::testing::ValuesIn(kOrderAgents),
                         [](const ::testing::TestParamInfo<OrderAgent>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace strovia::e2e
