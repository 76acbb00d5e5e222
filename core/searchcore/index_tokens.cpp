// The full-text index's own tokenizer, run over query text.
//
// A copy of its rules would drift from SQLite's (its Unicode tables, the
// diacritics it keeps inside a word, what an invalid byte is): the bound of a
// query is only a bound if it counts the tokens the index will run, so the
// index's tokenizer itself cuts the query, taken from SQLite's full-text
// module once per process.
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

#include "core/base/sql/sql.h"
#include "core/searchcore/searchcore.h"

namespace strovia::searchcore {

namespace {

// The tokenizer module as the full-text table declares it: unicode61 with its
// defaults (schema_sql.h gives chunks_fts no "tokenize" option).
struct Unicode61 {
  sql::Connection db;  // owns the module the pointers below lead into
  void* user = nullptr;
  fts5_tokenizer module{};
  fts5_api* api = nullptr;
};

fts5_api* FTS5Api(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

// The process's one module, made at the first query. SQLite without its
// full-text module could neither have made the archive nor search it: a
// build without it stops here rather than bound queries by other rules.
const Unicode61& Module() {
  static Unicode61* const module = [] {
    auto* m = new Unicode61();  // lives as long as the process: searches may run until exit
    auto db = sql::Connection::Open(":memory:");
    if (db) m->db = std::move(*db);
    m->api = m->db.valid() ? FTS5Api(m->db.handle()) : nullptr;
    if (m->api == nullptr ||
        m->api->xFindTokenizer(m->api, "unicode61", &m->user, &m->module) != SQLITE_OK) {
      std::abort();
    }
    return m;
  }();
  return *module;
}

int OnToken(void* ctx, int /*flags*/, const char* token, int size, int begin, int end) {
  static_cast<std::vector<IndexToken>*>(ctx)->push_back(
      IndexToken{std::string(token, static_cast<size_t>(size)), static_cast<size_t>(begin),
                 static_cast<size_t>(end)});
  return SQLITE_OK;
}

}  // namespace

std::vector<IndexToken> IndexTokens(std::string_view text) {
  std::vector<IndexToken> out;
  if (text.empty()) return out;
  const Unicode61& m = Module();
  // A tokenizer object of its own for each call: the module's objects keep
  // their state between calls, so threads never share one.
  Fts5Tokenizer* tokenizer = nullptr;
  if (m.module.xCreate(m.user, nullptr, 0, &tokenizer) != SQLITE_OK) std::abort();  // out of memory
  // SQLite takes an int length; no query comes near it (they are bounded
  // long before), and a text past it is cut rather than misread.
  const int size = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
  (void)m.module.xTokenize(tokenizer, &out, FTS5_TOKENIZE_QUERY, text.data(), size, OnToken);
  m.module.xDelete(tokenizer);
  return out;
}

std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  for (IndexToken& t : IndexTokens(text)) out.push_back(std::move(t.text));
  return out;
}

}  // namespace strovia::searchcore
