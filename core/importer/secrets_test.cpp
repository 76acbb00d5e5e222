// The secrets of each chunk are decided where the chunks are cut, on the
// parsed messages, so the archive's single writer need not scan them. That
// decision must be the one the archive makes on its stored messages, or a
// path out would show what the other would hide.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/context.h"
#include "core/base/json/writer.h"
#include "core/base/realworld_testing.h"
#include "core/base/text.h"
#include "core/importer/importer.h"
#include "core/importer/importer_testing.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/chunks.h"
#include "tests/support/secret_samples.h"

namespace strovia::importer {
namespace {

using namespace testing;

// Every chunk's recorded secrets, "chunk id: findings", in chunk order.
std::vector<std::string> Records(sqlite::Store& store) {
  std::vector<std::string> out;
  const std::string rows = sqlite::testing::QueryText(
      store,
      "SELECT group_concat(chunk_id || ': ' || replace(findings, char(10), ';'), char(10)) "
      "FROM (SELECT chunk_id, findings FROM chunk_secrets ORDER BY chunk_id)");
  for (std::string_view line : base::Split(rows, "\n")) out.emplace_back(line);
  return out;
}

// `text` as it stands inside a JSON string.
std::string Escaped(std::string_view text) {
  std::string quoted;
  json::AppendQuoted(quoted, text);
  return quoted.substr(1, quoted.size() - 2);
}

// One long message of filler with every sample secret in it, placed so the
// chunker's cuts fall inside some of them.
std::string LongMessage(int shift) {
  std::string text;
  int i = 0;
  for (const testsupport::SecretSample& s : testsupport::SecretSamples()) {
    text += std::string(static_cast<size_t>(1200 + 131 * (i++) + shift), 'w') + " ";
    text += s.sentence + " ";
  }
  return text + std::string(3000, 'z');
}

TEST(ImportSecretsTest, SecretsDecidedAtTheCutAreTheArchivesOwn) {
  TempDir tmp;
  std::vector<std::string> files;
  for (int k = 0; k < 6; ++k) {
    const std::string session = fmt::format("7f1c2a9e-0b6d-4c1e-9a53-{:012d}", k);
    std::string content = ClaudeUser(session, 0, "short opening " + std::to_string(k));
    content += ClaudeUser(session, 1, Escaped(LongMessage(k * 997)));
    content += ClaudeUser(session, 2, Escaped(testsupport::SecretSamples()[k].sentence));
    content += ClaudeUser(session, 3, "short closing");
    files.push_back(tmp.File(fmt::format("claude/{}.jsonl", session)));
    WriteText(files.back(), content);
  }
  const std::string real = std::string(STROVIA_REALWORLD_DIR) + "/claude_code";
  if (std::filesystem::exists(real)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(real)) {
      if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());

  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "files in one batch" : "file by file");
    auto store = OpenStore(tmp.File(batch ? "batch.db" : "alone.db"));
    std::vector<ImportOptions> sources;
    for (const std::string& f : files) {
      ImportOptions o;
      o.SourceType = "claude_code";
      o.Path = f;
      sources.push_back(o);
    }
    if (batch) {
      ImportFiles(
          base::Context::Background(), store.get(), sources, {},
          [](size_t, base::Result<ImportResult> r) { EXPECT_TRUE(r) << r.error().message(); });
    } else {
      for (const ImportOptions& o : sources) {
        auto r = ImportFile(base::Context::Background(), store.get(), o);
        ASSERT_TRUE(r) << o.Path << ": " << r.error().message();
      }
    }
    const std::vector<std::string> at_cut = Records(*store);
    // Some chunk holds only a part of a secret that its message's scan found.
    EXPECT_GT(sqlite::testing::QueryInt(
                  *store,
                  "SELECT COUNT(*) FROM chunk_secrets s JOIN chunks c ON c.id = s.chunk_id "
                  "WHERE c.msg_start = c.msg_end AND s.findings <> ''"),
              6);

    // Written again without them, the archive decides them itself.
    auto sessions = store->ListSessions();
    ASSERT_TRUE(sessions) << sessions.error().message();
    for (const schema::Session& s : *sessions) {
      auto chunks = sqlite::ListChunks(*store, s.ID, 100000);
      ASSERT_TRUE(chunks) << chunks.error().message();
      ASSERT_TRUE(sqlite::UpsertChunks(*store, *chunks));
    }
    EXPECT_EQ(Records(*store), at_cut);
  }
}

}  // namespace
}  // namespace strovia::importer
