// Building a pack: the search (with its fallback), the project filter and the
// redacted, cited items.
#include <array>

#include "core/base/text.h"
#include "core/continuation/internal.h"
#include "core/searchcore/searchcore.h"
#include "core/store/search/search.h"
#include "core/store/tables/chunks.h"

namespace strovia::continuation {

// Build wraps this in longer messages that begin with the same text, one naming the goal that
// found nothing and one naming the project whose filter left no hit.
const base::Error ErrNoLocalContext =
    base::NewSentinel("no local context found for continuation pack");

namespace internal {

namespace {

// Entries must be lower case, since IsStopWord compares them exactly with a token that has already
// been lowered. The array size has to grow with the list.
constexpr std::array<std::string_view, 13> kStopWords = {
    "a", "an", "and", "for", "in", "of", "on", "please", "the", "to", "with", "continue", "work"};

// The punctuation keeps a path such as core/base/files.h in one token. Bytes outside ASCII are
// separators, so "café" in UTF-8 yields "caf".
bool IsFallbackTokenByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '/' || c == ':' || c == '-';
}

bool IsStopWord(std::string_view lower) {
  for (std::string_view w : kStopWords) {
    if (w == lower) return true;
  }
  return false;
}

}  // namespace

// Splits the goal into tokens and drops stop words and repeats, ignoring ASCII case but keeping
// the first spelling and the order. "Continue the work on Parser in src/parser.cc, parser" becomes
// "Parser src/parser.cc". A goal made only of stop words gives an empty string, which
// SearchFallback takes as nothing to search for.
std::string FallbackQuery(std::string_view goal) {
  std::vector<std::string> kept;
  std::vector<std::string> kept_lower;
  size_t i = 0;
  while (i < goal.size()) {
    if (!IsFallbackTokenByte(goal[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < goal.size() && IsFallbackTokenByte(goal[i])) ++i;
    std::string_view token = goal.substr(start, i - start);
    std::string lower = base::AsciiLower(token);
    if (IsStopWord(lower)) continue;
    bool repeat = false;
    for (const std::string& k : kept_lower) {
      if (k == lower) {
        repeat = true;
        break;
      }
    }
    if (repeat) continue;
    kept.emplace_back(token);
    // Grows in step with kept: this list is for comparing, the other for output.
    kept_lower.push_back(std::move(lower));
  }
  return base::Join(kept, " ");
}

// Session "s1" with messages 4 to 9 gives "s1:4-9".
std::string Citation(std::string_view session_id, int64_t msg_start, int64_t msg_end) {
  return fmt::format("{}:{}-{}", session_id, msg_start, msg_end);
}

// Takes the session by value, so the redaction works on its own copy. Metadata values are replaced
// under their existing keys. A new text field that may hold a secret has to be added here to be
// redacted.
schema::Session RedactSession(schema::Session session, const redact::KnownSecrets& known) {
  session.SourceSessionID = known.Redact(session.SourceSessionID);
  session.ProjectPath = known.Redact(session.ProjectPath);
  session.RepoRemote = known.Redact(session.RepoRemote);
  session.Branch = known.Redact(session.Branch);
  session.Title = known.Redact(session.Title);
  for (auto& [key, value] : session.Metadata) value = known.Redact(value);
  return session;
}

// Keeps the length and order of the list, so an entry stays at its index.
schema::TextList RedactStrings(const schema::TextList& texts, const redact::KnownSecrets& known) {
  schema::TextList out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(known.Redact(t));
  return out;
}

}  // namespace internal

namespace {

// The store takes no context; a cancelled build stops before its next read.
base::Status CheckContext(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  return base::Ok();
}

// A second search, for any one of the goal's distinctive words, when the
// goal as a whole found nothing. No hit (and no search) when that would be
// the first search again: the goal is its one distinctive word.
base::Result<std::vector<sqlite::SearchResult>> SearchFallback(const base::Context& ctx,
                                                               sqlite::Store& store,
                                                               std::string_view goal,
                                                               sqlite::SearchOptions options) {
  std::string query = internal::FallbackQuery(goal);
  // The space matters: "parser cache" equals its own fallback query but is still searched, because
  // matching either word is wider than the first search for both. Plain "parser" would only repeat
  // that search.
  if (query.empty() || (query == goal && query.find(' ') == std::string::npos)) {
    return std::vector<sqlite::SearchResult>{};
  }
  TRY(CheckContext(ctx));
  // options is a by-value copy, so the caller's search settings stay as they were. The query bound
  // below is taken for the same any-word mode.
  options.MatchAny = true;
  return sqlite::SearchChunksWithOptions(
      store, searchcore::WithinQueryBounds(query, searchcore::Match::kAny), options);
}

// Matches in both directions: the filter "app" finds "/home/u/App", and so does "/home/u/app/src",
// a path below it. The filter must already be lower case and not empty.
bool ProjectMatches(std::string_view field, std::string_view filter) {
  std::string lower = base::ToLower(field);
  // An empty string is contained in every filter, so without this check a session with no path or
  // remote would match any project.
  if (lower.empty()) return false;
  return base::Contains(lower, filter) || base::Contains(filter, lower);
}

base::Result<std::vector<sqlite::SearchResult>> FilterResultsByProject(
    const base::Context& ctx, sqlite::Store& store, std::vector<sqlite::SearchResult> hits,
    std::string_view project) {
  std::string filter = base::ToLower(base::TrimSpace(project));
  if (filter.empty()) return hits;
  std::vector<sqlite::SearchResult> kept;
  for (sqlite::SearchResult& hit : hits) {
    TRY(CheckContext(ctx));
    // A failed session lookup ends the whole filter with that error; the hit is not skipped.
    schema::Session session = TRY(store.GetSession(hit.SessionID));
    if (ProjectMatches(session.ProjectPath, filter) || ProjectMatches(session.RepoRemote, filter)) {
      kept.push_back(std::move(hit));
    }
  }
  return kept;
}

base::Result<Item> MakeItem(sqlite::Store& store, const sqlite::SearchResult& hit) {
  schema::Session session = TRY(store.GetSession(hit.SessionID));
  const redact::KnownSecrets known = TRY(sqlite::SessionSecrets(store, hit.SessionID));
  Item item;
  item.Citation = internal::Citation(hit.SessionID, hit.MsgStart, hit.MsgEnd);
  item.SessionID = hit.SessionID;
  // Must be read before the next line moves session away.
  item.SourceType = session.SourceType;
  item.Session = internal::RedactSession(std::move(session), known);
  item.ChunkID = hit.ChunkID;
  item.MsgStart = hit.MsgStart;
  item.MsgEnd = hit.MsgEnd;
  item.Snippet = std::string(base::TrimSpace(hit.Snippet));  // redacted by the store
  // Paths and commands are redacted here with the secrets of the hit's own session, unlike the
  // snippet.
  item.FilePaths = internal::RedactStrings(hit.FilePaths, known);
  item.Commands = internal::RedactStrings(hit.Commands, known);
  return item;
}

}  // namespace

base::Result<ContinuationPack> Build(const base::Context& ctx, sqlite::Store* store,
                                     const PackOptions& options) {
  if (store == nullptr) return base::Fail(base::NewError("store is required"));
  std::string goal(base::TrimSpace(options.Goal));
  if (goal.empty()) return base::Fail(base::NewError("goal is required"));
  // Zero and negative values both select the default; a positive limit is used as given.
  const int64_t limit = options.Limit < 1 ? internal::kDefaultLimit : options.Limit;
  const int64_t max_tokens =
      options.MaxTokens < 1 ? internal::kDefaultMaxTokens : options.MaxTokens;

  sqlite::SearchOptions search;
  search.Limit = limit;
  TRY(CheckContext(ctx));
  // A goal is not a search query: a long one is searched by its first words,
  // as many as a query may hold. One without a token is searched as it is,
  // so that the search says why it finds nothing.
  std::string query = searchcore::WithinQueryBounds(goal, searchcore::Match::kAll);
  if (query.empty()) query = goal;
  std::vector<sqlite::SearchResult> hits =
      TRY(sqlite::SearchChunksWithOptions(*store, query, search));
  // Receives the whole goal, not the shortened query, so a distinctive word beyond the first
  // search's bound can still count once the stop words are gone.
  if (hits.empty()) hits = TRY(SearchFallback(ctx, *store, goal, search));
  if (hits.empty()) {
    return base::Fail(
        base::WrapMessage(fmt::format("{} for {}", ErrNoLocalContext.message(), base::Quote(goal)),
                          ErrNoLocalContext));
  }

  // Narrows the hits already found. If none is left, that is an error of its own and does not
  // start the fallback search.
  if (!base::TrimSpace(options.Project).empty()) {
    hits = TRY(FilterResultsByProject(ctx, *store, std::move(hits), options.Project));
    if (hits.empty()) {
      return base::Fail(
          base::WrapMessage(fmt::format("{} for project {}", ErrNoLocalContext.message(),
                                        base::Quote(options.Project)),
                            ErrNoLocalContext));
    }
  }

  ContinuationPack pack;
  pack.Goal = goal;
  for (const sqlite::SearchResult& hit : hits) {
    // Checked before MakeItem, so no session is read for an item that would not be kept. The cast
    // keeps the comparison between signed values.
    if (static_cast<int64_t>(pack.Items.size()) >= limit) break;
    TRY(CheckContext(ctx));
    pack.Items.push_back(TRY(MakeItem(*store, hit)));
  }

  // The sections and the next prompt are built from pack.Items, so this has to follow the loop: by
  // then the items are complete and carry the redacted session, paths and commands.
  internal::BuiltSections built = internal::BuildSections(goal, pack.Items, max_tokens);
  pack.Sections = std::move(built.Sections);
  pack.BudgetNotes = std::move(built.BudgetNotes);
  pack.NextPrompt = internal::NextPrompt(goal, pack.Items);
  return pack;
}

}  // namespace strovia::continuation
