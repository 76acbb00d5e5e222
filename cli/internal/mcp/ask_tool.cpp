// The "ask" tool: the cited, redacted archive context of a question, put to
// the answer model when a key is configured and handed back for an offline
// answer when none is.
#include <map>
#include <utility>

#include "cli/internal/mcp/arguments.h"
#include "cli/internal/mcp/service.h"
#include "cli/internal/mcp/service_internal.h"
#include "core/base/text.h"
#include "core/llm/openai.h"
#include "core/llm/prompt.h"
#include "core/llm/validate.h"
#include "core/searchcore/searchcore.h"
#include "core/store/search/search.h"

namespace strovia::mcp {

namespace {

// Keeps the hits of one session in their search order. The hits are moved out, so the caller must
// hand over its vector.
std::vector<sqlite::SearchResult> filterSearchResultsBySession(
    std::vector<sqlite::SearchResult> hits, const std::string& session_id) {
  std::vector<sqlite::SearchResult> kept;
  for (sqlite::SearchResult& hit : hits) {
    if (hit.SessionID == session_id) kept.push_back(std::move(hit));
  }
  return kept;
}

// One context item per redacted hit; each session is loaded once and its
// redacted display title reused for its later hits.
base::Result<llm::Prompt> promptFromResults(sqlite::Store& store, std::string_view question,
                                            const std::vector<sqlite::SearchResult>& hits) {
  std::map<std::string, std::string> titles;
  std::vector<llm::ContextItem> items;
  items.reserve(hits.size());
  for (const sqlite::SearchResult& hit : hits) {
    auto known = titles.find(hit.SessionID);
    if (known == titles.end()) {
      schema::Session session = TRY(store.GetSession(hit.SessionID));
      // The title is redacted here with its own session's secrets. The hit text is copied into the
      // prompt as it stands, so callers must pass hits that are already redacted.
      const redact::KnownSecrets secrets = TRY(sqlite::SessionSecrets(store, hit.SessionID));
      known =
          titles.emplace(hit.SessionID, secrets.Redact(internal::titleForSession(session))).first;
    }
    items.push_back(llm::ContextItem{
        .SessionID = hit.SessionID,
        .ChunkID = hit.ChunkID,
        .Title = known->second,
        .MsgStart = hit.MsgStart,
        .MsgEnd = hit.MsgEnd,
        .Text = hit.Text,
    });
  }
  return llm::BuildContextPrompt(question, items);
}

// Renders citations in the form shown to the client, keeping order and duplicates. Serves both the
// prompt's context citations and those of a model answer.
std::vector<std::string> promptCitations(const std::vector<llm::Citation>& citations) {
  std::vector<std::string> out;
  out.reserve(citations.size());
  for (const llm::Citation& c : citations) {
    out.push_back(citation(c.SessionID, c.MsgStart, c.MsgEnd));
  }
  return out;
}

}  // namespace

// Searches the archive, redacts the hits, builds the prompt, and then either asks the model or
// returns the snippets. The question is what the prompt carries; an optional "query" changes only
// what is searched for.
base::Result<AskResponse> Service::ask(const base::Context& ctx,
                                       const json::Node& arguments) const {
  if (Store == nullptr) return base::Fail(base::NewError("store is required"));
  std::string question = stringArg(arguments, "question");
  if (question.empty()) return base::Fail(base::NewError("question is required"));
  std::string query = stringArg(arguments, "query");
  // Both operands are std::string lvalues, so this refers to one of the two locals without a copy;
  // neither may be moved from while it is in use.
  const std::string& search_text = query.empty() ? question : query;
  // A question is not a search query: a long one is searched by its first
  // words, as many as a query may hold.
  std::string bounded = searchcore::WithinQueryBounds(search_text, searchcore::Match::kAll);
  if (bounded.empty()) bounded = search_text;  // the search says why it finds nothing

  sqlite::SearchOptions options;
  // The default of 4000 tokens gives 4000 / 400 = 10 hits; a budget of 10000 or more gives 25.
  options.Limit = approximateChunkLimit(intArg(arguments, "max_tokens", 4000));
  options = TRY(internal::withQueryEmbedding(ctx, *this, bounded, std::move(options)));
  std::vector<sqlite::SearchResult> hits =
      TRY(sqlite::SearchChunksWithOptions(*Store, bounded, options));
  if (std::string session_id = stringArg(arguments, "session_id"); !session_id.empty()) {
    hits = filterSearchResultsBySession(std::move(hits), session_id);
  }
  // Tested after the session filter, so a search whose hits all belong to other sessions ends here
  // as well. Returning now means no prompt is built and no model is called.
  if (hits.empty()) {
    return AskResponse{
        .Question = question,
        .Markdown = fmt::format("Insufficient local context for {}.", base::Quote(question)),
        .Citations = std::nullopt,
        .Context = std::nullopt,
        .InsufficientContext = true,
        .Redacted = true,
    };
  }

  // Has to come before the prompt is built: the same hits feed both the text sent to the model and
  // the Context returned to the client.
  hits = TRY(internal::redactSearchResults(*Store, std::move(hits)));
  llm::Prompt prompt = TRY(promptFromResults(*Store, question, hits));

  auto config = llm::ConfigFromEnv(internal::EnvOrProcess(Env));
  if (!config) {
    // A missing key is the one configuration error that leads to the offline answer; any other is
    // returned to the caller.
    if (!base::Is(config.error(), llm::ErrMissingAPIKey)) return base::Fail(config.error());
    std::vector<std::string> cited = promptCitations(prompt.ContextCitations);
    // Braced initializers run in order, so Markdown reads cited before Citations moves it away.
    // Keep that order.
    return AskResponse{
        .Question = question,
        .Markdown = fmt::format(
            "Found {} redacted local context item(s). Use the cited snippets to answer this "
            "question offline: {}",
            cited.size(), base::Join(cited, ", ")),
        .Citations = std::move(cited),
        .Context = internal::mcpSearchResults(hits),
        .InsufficientContext = false,
        .Redacted = true,
    };
  }
  llm::OpenAIProvider provider =
      TRY(llm::NewOpenAIProvider(config->APIKey, config->Model, config->BaseURL));
  llm::Answer answer = TRY(llm::AskWithValidation(ctx, &provider, prompt, {}));
  // Citations holds what the answer cites, while Context lists all the hits the prompt was built
  // from, cited or not.
  return AskResponse{
      .Question = question,
      .Markdown = std::move(answer.Markdown),
      .Citations = promptCitations(answer.Citations),
      .Context = internal::mcpSearchResults(hits),
      .InsufficientContext = answer.InsufficientContext,
      .Redacted = true,
  };
}

}  // namespace strovia::mcp
