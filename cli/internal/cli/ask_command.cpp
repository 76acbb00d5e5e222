/*
 * Answers a question from the archive through a language model, or lists starter questions for one
 * session. Arguments are parsed and checked before the archive is opened; then the scope sessions
 * are found and a prompt is built, either from all their redacted messages or, when those do not
 * fit, from search hits. The model is configured and called only after a prompt exists, and its
 * answer is printed with its citations. Each step returns its error to runAskWithEnv, which adds
 * the "ask failed" context and marks argument errors as usage errors.
 */
#include "cli/internal/cli/ask_command.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/option_words.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/text.h"
#include "core/llm/openai.h"
#include "core/llm/prompt.h"
#include "core/llm/starter_questions.h"
#include "core/llm/validate.h"
#include "core/redact/redact.h"
#include "core/searchcore/searchcore.h"
#include "core/store/search/search.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/risk_events.h"

namespace strovia::cli {

namespace {

constexpr std::string_view kAskUsage =
    "ask usage: strovia ask <question> (--session <id>|--project <path>|--query <scope>) "
    "[--suggest] [--max-tokens <n>] [--data-dir <path>]";
constexpr int64_t kSuggestChunkLimit = 100;

enum class Option { kSession, kQuery, kProject, kSuggest, kMaxTokens, kDataDir, kHelp };

using OptionWord = clibase::OptionWord<Option>;

// No other spellings: "-project", "-max-tokens", "-suggest" and "--query=x"
// are question words.
constexpr OptionWord kOptionWords[] = {
    {"--session", Option::kSession},      {"-session", Option::kSession},
    {"--query", Option::kQuery},          {"-query", Option::kQuery},
    {"--project", Option::kProject},      {"--suggest", Option::kSuggest, false},
    {"--max-tokens", Option::kMaxTokens}, {"--data-dir", Option::kDataDir},
    {"-data-dir", Option::kDataDir},      {"-h", Option::kHelp, false},
    {"--help", Option::kHelp, false},
};

// A copy whose title, the one session text the prompt builders print, is
// redacted like the messages.
base::Result<schema::Session> WithRedactedTitle(sqlite::Store& store, schema::Session session) {
  // The session is taken by value, so the caller's copy keeps its title as stored.
  session.Title = TRY(sqlite::SessionSecrets(store, session.ID)).Redact(session.Title);
  return session;
}

// Matches in both directions: for the field "/work/App", both "app" and the longer "/work/app/src"
// match. Only the field is lower-cased here, so the caller must pass the project in lower case. An
// empty field is ruled out first, because every project contains the empty string.
bool ProjectMatches(std::string_view field, std::string_view project) {
  const std::string lower = base::ToLower(field);
  return !lower.empty() && (base::Contains(lower, project) || base::Contains(project, lower));
}

// The session's runs of consecutive message numbers, each one citation: an
// answer may cite any range of messages it was shown, and nothing between.
void AppendMessageRuns(const std::string& session_id, const std::vector<schema::Message>& messages,
                       std::vector<llm::Citation>& out) {
  // The set sorts the numbers and drops duplicates, so the scan does not depend on the order of
  // the messages.
  std::set<int64_t> seqs;
  for (const schema::Message& m : messages) seqs.insert(m.Seq);
  for (auto it = seqs.begin(); it != seqs.end();) {
    const int64_t start = *it;
    int64_t end = start;
    // Numbers 1, 2, 3, 7, 8 give the runs 1-3 and 7-8. The test against INT64_MAX stands before
    // end + 1 so that the sum cannot overflow.
    for (++it; it != seqs.end() && end < INT64_MAX && *it == end + 1; ++it) end = *it;
    out.push_back({session_id, start, end});
  }
}

}  // namespace

base::Result<AskArgs> parseAskArgs(const Args& args) {
  AskArgs parsed;
  // Set before the words are read, so that --data-dir can replace it.
  parsed.DataDir = clibase::defaultDataDir();
  auto apply = [&](Option option, std::string_view word, std::string_view value) -> base::Status {
    switch (option) {
      case Option::kHelp:
        // Help is returned as an error, so it stops the parsing and reaches the user by the same
        // path as a bad argument.
        return base::Fail(base::NewError(std::string(kAskUsage)));
      case Option::kSuggest:
        parsed.Suggest = true;
        break;
      case Option::kSession:
        parsed.SessionID = std::string(base::TrimSpace(value));
        break;
      case Option::kQuery:
        parsed.Query = std::string(base::TrimSpace(value));
        break;
      case Option::kProject:
        parsed.Project = std::string(base::TrimSpace(value));
        break;
      case Option::kMaxTokens: {
        const std::optional<int64_t> n = base::ParseInt(value);
        // Zero and negative numbers end here, so a budget typed by the user never reaches the
        // fallback to the default in stuffedAskPrompt.
        if (!n || *n < 1) return base::Fail(base::Errorf("{} must be a positive integer", word));
        parsed.MaxTokens = *n;
        break;
      }
      case Option::kDataDir:
        // Kept untrimmed, unlike the other text values, since blanks can be part of a path.
        parsed.DataDir = std::string(value);
        break;
    }
    return base::Ok();
  };
  parsed.Question = TRY(clibase::ReadOptionWords<Option>(args, kOptionWords, apply));
  return parsed;
}

base::Result<std::vector<schema::Session>> askScopeSessions(sqlite::Store& store,
                                                            const AskArgs& args) {
  // A session id takes precedence: a project given with it is not looked at.
  if (!args.SessionID.empty()) {
    std::vector<schema::Session> one;
    one.push_back(TRY(store.GetSession(args.SessionID)));
    return one;
  }
  const std::string project = base::ToLower(base::TrimSpace(args.Project));
  // Without this return an empty project would match every session that has a path or a remote,
  // because each string contains the empty one.
  if (project.empty()) return std::vector<schema::Session>{};
  std::vector<schema::Session> matched;
  for (schema::Session& s : TRY(store.ListSessions())) {
    if (ProjectMatches(s.ProjectPath, project) || ProjectMatches(s.RepoRemote, project)) {
      matched.push_back(std::move(s));
    }
  }
  return matched;
}

base::Result<std::vector<schema::Message>> redactedMessagesForSession(
    sqlite::Store& store, const schema::Session& session) {
  std::vector<schema::Message> messages = TRY(store.ListMessages(session.ID));
  // Fetched once and used for all messages of the session.
  const redact::KnownSecrets known = TRY(sqlite::SessionSecrets(store, session.ID));
  for (schema::Message& m : messages) m.Text = known.Redact(m.Text);
  return messages;
}

base::Result<std::optional<llm::Prompt>> stuffedAskPrompt(
    sqlite::Store& store, std::string_view question, const std::vector<schema::Session>& sessions,
    int64_t max_tokens) {
  std::map<std::string, std::vector<schema::Message>> by_session;
  int64_t total = 0;
  for (const schema::Session& s : sessions) {
    std::vector<schema::Message> messages = TRY(redactedMessagesForSession(store, s));
    // Counted on the redacted text, since that is what the prompt would carry.
    for (const schema::Message& m : messages) total += llm::EstimateTokens(m.Text);
    by_session[s.ID] = std::move(messages);
  }
  const int64_t budget = max_tokens > 0 ? max_tokens : kDefaultAskMaxTokens;
  // No prompt is not a failure: it tells buildAskPrompt to search instead. With a budget of 60000,
  // a total of 60000 is still taken and 60001 is not; 0 means there is no text to show.
  if (total == 0 || total > budget) return std::optional<llm::Prompt>();

  // Titles are redacted only now, once the messages are known to fit.
  std::vector<schema::Session> shown;
  shown.reserve(sessions.size());
  for (const schema::Session& s : sessions) shown.push_back(TRY(WithRedactedTitle(store, s)));
  llm::Prompt prompt =
      shown.size() == 1
          ? TRY(llm::BuildSessionPrompt(question, shown.front(), by_session[shown.front().ID]))
          : TRY(llm::BuildMultiSessionPrompt(question, shown, by_session));
  for (const schema::Session& s : shown) {
    AppendMessageRuns(s.ID, by_session[s.ID], prompt.ContextCitations);
  }
  return std::optional<llm::Prompt>(std::move(prompt));
}

base::Result<llm::Prompt> buildAskPrompt(const base::Context& ctx, sqlite::Store& store,
                                         const AskArgs& args, const llm::Embedder* embedder) {
  const std::vector<schema::Session> scope = TRY(askScopeSessions(store, args));
  // A project that names no session must not turn into a question about the
  // whole archive: the answer would cite other projects' sessions.
  if (scope.empty() && args.SessionID.empty() && !base::TrimSpace(args.Project).empty()) {
    return base::Fail(base::Errorf("no session matches project {}", base::Quote(args.Project)));
  }
  if (!scope.empty()) {
    std::optional<llm::Prompt> stuffed =
        TRY(stuffedAskPrompt(store, args.Question, scope, args.MaxTokens));
    // Otherwise the scope was too large or had no text, and the search below takes over, with the
    // scope kept as a filter.
    if (stuffed) return std::move(*stuffed);
  }

  // The query, when given, steers only the search; the model is still asked args.Question.
  const std::string search_text(base::TrimSpace(args.Query.empty() ? args.Question : args.Query));
  // A question is not a search query: a long one is searched by its first
  // words, as many as a query may hold.
  std::string query = searchcore::WithinQueryBounds(search_text, searchcore::Match::kAll);
  if (query.empty()) query = search_text;  // the search says why it finds nothing
  sqlite::SearchOptions options;
  options.Limit = kAskRetrievalLimit;
  auto embedded = retrieval::AddQueryEmbedding(ctx, query, embedder, options);
  if (!embedded) return base::Fail(base::Wrap(embedded.error(), "embed ask query"));
  // The search takes the options returned by the embedding step, not the local ones, since those
  // carry the query vector when there is one.
  std::vector<sqlite::SearchResult> hits =
      TRY(sqlite::SearchChunksWithOptions(store, query, embedded->Options));

  // Stays empty when only a query was given, and the filter below then lets every hit through.
  std::set<std::string> scope_ids;
  for (const schema::Session& s : scope) scope_ids.insert(s.ID);
  struct Shown {
    std::string title;  // redacted
    redact::KnownSecrets known;
  };
  // Several hits often share a session, so its title and secrets are fetched at the first hit and
  // reused for the rest.
  std::unordered_map<std::string, Shown> sessions;  // by session id
  std::vector<llm::ContextItem> items;
  for (const sqlite::SearchResult& hit : hits) {
    if (!scope_ids.empty() && !scope_ids.contains(hit.SessionID)) continue;
    auto shown = sessions.find(hit.SessionID);
    if (shown == sessions.end()) {
      const schema::Session session = TRY(store.GetSession(hit.SessionID));
      redact::KnownSecrets known = TRY(sqlite::SessionSecrets(store, hit.SessionID));
      // An untitled session is shown by its source id, which is redacted just like a title.
      std::string title =
          known.Redact(session.Title.empty() ? session.SourceSessionID : session.Title);
      // The title had to be made before this line, because the secrets that redact it are moved
      // into the map here.
      shown = sessions.emplace(hit.SessionID, Shown{std::move(title), std::move(known)}).first;
    }
    items.push_back({.SessionID = hit.SessionID,
                     .ChunkID = hit.ChunkID,
                     .Title = shown->second.title,
                     .MsgStart = hit.MsgStart,
                     .MsgEnd = hit.MsgEnd,
                     .Text = shown->second.known.Redact(hit.Text)});
  }
  if (!items.empty()) return llm::BuildContextPrompt(args.Question, items);
  // Reached when the search found nothing or the scope filter dropped every hit; the message names
  // the session if one was given, else the text searched for.
  if (!args.SessionID.empty()) {
    return base::Fail(base::Errorf("no redacted ask context found for session {}", args.SessionID));
  }
  return base::Fail(
      base::Errorf("no redacted ask context found for query {}", base::Quote(search_text)));
}

base::Status printAskSuggestions(sqlite::Store& store, const AskArgs& args, std::ostream& out) {
  // With --suggest, a query or project alone passes the scope test in runAskWithEnv, so the
  // missing session is caught here.
  if (args.SessionID.empty()) return base::Fail(base::NewError("--suggest requires --session"));
  const schema::Session session = TRY(store.GetSession(args.SessionID));
  const std::vector<schema::Chunk> chunks =
      TRY(sqlite::ListChunks(store, session.ID, kSuggestChunkLimit));
  const std::vector<schema::Event> events =
      TRY(sqlite::ListRiskEventsForSession(store, session.ID));
  for (const std::string& q : llm::StarterQuestions(chunks, events, session)) {
    out << "- " << q << "\n";
  }
  return base::Ok();
}

base::Status runAsk(const Args& args, std::ostream& out, std::ostream& err) {
  // getenv returns null for an unset variable, and a string must not be built from null. Unset and
  // empty variables therefore look the same to the code that uses the lookup.
  return runAskWithEnv(args, out, err, [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v == nullptr ? "" : v);
  });
}

base::Status runAskWithEnv(const Args& args, std::ostream& out, std::ostream& /*err*/,
                           const retrieval::EnvLookup& env) {
  auto parsed = parseAskArgs(args);
  if (!parsed) {
    return base::Fail(clibase::UsageError(base::Wrap(parsed.error(), "ask failed")));
  }
  // Suggestions need no question, but both modes need one of the scope options tested next.
  if (parsed->Question.empty() && !parsed->Suggest) {
    return base::Fail(clibase::UsageError("ask failed: question is required"));
  }
  if (parsed->SessionID.empty() && parsed->Query.empty() && parsed->Project.empty()) {
    return base::Fail(
        clibase::UsageError("ask failed: --session, --query, or --project is required"));
  }

  auto archive = lifecycle::openCLIStore(parsed->DataDir, sqlite::Access::kRead);
  if (!archive) {
    return base::Fail(base::Wrap(archive.error(), "ask failed: open local store"));
  }
  // Returns before the embedder and the model are set up, so suggestions work without a key.
  if (parsed->Suggest) {
    if (auto st = printAskSuggestions(archive->store(), *parsed, out); !st) {
      return base::Fail(base::Wrap(st.error(), "ask failed"));
    }
    return base::Ok();
  }

  const base::Context ctx = base::Context::Background();
  // This pointer owns the embedder while buildAskPrompt borrows it, and must outlive that call.
  const std::shared_ptr<const llm::Embedder> embedder =
      retrieval::DataDirEmbedder(archive->dataDir(), env);
  auto prompt = buildAskPrompt(ctx, archive->store(), *parsed, embedder.get());
  if (!prompt) return base::Fail(base::Wrap(prompt.error(), "ask failed"));

  // The key is looked for only once there is something to ask.
  auto config = llm::ConfigFromEnv(env);
  if (!config) return base::Fail(base::Wrap(config.error(), "ask failed"));
  auto provider = llm::NewOpenAIProvider(config->APIKey, config->Model, config->BaseURL);
  if (!provider) return base::Fail(base::Wrap(provider.error(), "ask failed"));

  // The archive stays locked while the model answers.
  auto answer = llm::AskWithValidation(ctx, &*provider, *prompt, {});
  // Nothing has been written to out up to here, so a failed question leaves no partial answer.
  if (!answer) return base::Fail(base::Wrap(answer.error(), "ask failed"));

  out << answer->Markdown << "\n";
  for (const llm::Citation& c : answer->Citations) {
    // Messages 3 to 5 of session codex:abc are printed as [codex:abc:3-5], each citation after a
    // blank line.
    out << fmt::format("\n[{}:{}-{}]\n", c.SessionID, c.MsgStart, c.MsgEnd);
  }
  (void)archive->Close();  // nothing was written: a close failure changes no result
  return base::Ok();
}

}  // namespace strovia::cli
