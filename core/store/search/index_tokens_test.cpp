// A query is cut by the archive's own full-text tokenizer: over texts of
// every kind of character the index meets, the tokens a query is cut into
// are the terms the index holds for the same text, in their order.
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "core/searchcore/searchcore.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"

namespace strovia::sqlite {
namespace {

TEST(IndexTokensTest, AreTheTermsTheArchiveIndexHolds) {
  auto store = testing::OpenOrDie(":memory:");
  ASSERT_TRUE(store);
  // ASCII letters, digits and punctuation (the underscore among them),
  // blanks, accents precomposed and combining (at a word's start and
  // inside it), scripts, digits of other scripts, marks that split a word,
  // private use, emoji, joiners and bytes that are no UTF-8.
  const std::vector<std::string> pieces = {
      "a",      "Z",  "q",  "0",     "9",      "_",      "-",      ".",    "/",       ":",
      " ",      "\t", "\n", "'",     "\"",     "$",      "é",      "É",    "e\u0301", "\u0301",
      "\u0300", "ß",  "Ω",  "ΣΟΦΙΑ", "ж",      "Ж",      "日",     "本",   "語",      "\u05b0",
      "\u0903", "١٢", "²",  "Ⅳ",     "\ue000", "🙂",   "\u200d", "\xff", "\x80",    "©",
      "ǅ",      "ʰ",  "ﬁ",  "İ",     "ı",      "\u00a0", "\u3000", "ー",
  };
  std::mt19937 rng(97);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1), length(1, 40);
  std::map<std::string, std::string> texts;  // by chunk id
  SessionImport in;
  in.Session = testing::MakeSession("s1");
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (size_t n = length(rng); n > 0; --n) text += pieces[piece(rng)];
    const std::string id = "c" + std::to_string(i);
    in.Chunks.push_back(testing::MakeChunk("s1", id, text));
    texts[id] = text;
  }
  ASSERT_TRUE(ImportSession(*store, in));

  testing::ExecOrDie(*store,
                     "CREATE VIRTUAL TABLE temp.index_terms USING fts5vocab(main, chunks_fts, "
                     "instance)");
  std::map<std::string, std::vector<std::string>> indexed;  // by chunk id
  {
    auto lease = internal::StoreAccess::pool(*store).Acquire();
    ASSERT_TRUE(lease);
    auto st = (*lease)->db().Prepare(
        "SELECT c.id, t.term FROM temp.index_terms AS t JOIN chunks AS c ON c.rowid = t.doc "
        "ORDER BY t.doc, t.offset");
    ASSERT_TRUE(st) << st.error().message();
    while (true) {
      auto row = st->Step();
      ASSERT_TRUE(row) << row.error().message();
      if (!*row) break;
      indexed[std::string(st->ColumnText(0))].emplace_back(st->ColumnText(1));
    }
  }
  size_t tokens = 0;
  for (const auto& [id, text] : texts) {
    SCOPED_TRACE(id + ": " + text);
    const std::vector<std::string> cut = searchcore::Tokens(text);
    EXPECT_EQ(cut, indexed[id]);
    tokens += cut.size();
  }
  EXPECT_GT(tokens, 2000u);  // the texts held words, not only separators
}

}  // namespace
}  // namespace strovia::sqlite
