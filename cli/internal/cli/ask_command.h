// The `ask` command: a question about one session, the sessions of a
// project, or whatever a query finds, put to an OpenAI-compatible answer
// model; the answer is printed with the message ranges it cites. With
// --suggest it prints questions worth asking about a session instead, and no
// model is called.
//
//   strovia ask why did the migration fail --session codex:abc
//   strovia ask --suggest --session codex:abc
//
// What the model sees: when every message of the scope sessions fits the
// token budget (an estimate of bytes / 4), all of them; otherwise the best
// matching chunks of the archive, restricted to the scope sessions when there
// are any. Every text taken from the archive into a prompt (message and
// chunk texts, session titles) is redacted with the "standard" scanner first.
//
// Exit status: 0 with the answer; 1 for a failure of the archive, the prompt,
// the model configuration or the model; 2 for argument errors, a missing
// question (unless --suggest) and a missing scope option.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/cli/cli.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/llm/answer.h"
#include "core/llm/embedder.h"
#include "core/retrieval/embeddings.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/store.h"

namespace strovia::cli {

base::Status runAsk(const Args& args, std::ostream& out, std::ostream& err);
// runAsk with the environment (the answer model's key, model and base URL,
// and the embedder choice) read through `env` instead of the process's. The
// data directory's default still comes from defaultDataDir().
base::Status runAskWithEnv(const Args& args, std::ostream& out, std::ostream& err,
                           const retrieval::EnvLookup& env);

inline constexpr int64_t kDefaultAskMaxTokens = 60000;
// The most chunks a retrieved prompt is built from.
inline constexpr int64_t kAskRetrievalLimit = 25;

struct AskArgs {
  std::string Question;   // the question words joined by single blanks, trimmed
  std::string SessionID;  // trimmed
  std::string Query;      // trimmed
  std::string Project;    // trimmed
  std::string DataDir;    // as typed; default defaultDataDir()
  bool Suggest = false;
  int64_t MaxTokens = kDefaultAskMaxTokens;
};

// Reads the arguments after `ask` from left to right. Only the exact words
// "--session", "-session", "--query", "-query", "--project", "--max-tokens",
// "--data-dir", "-data-dir" (each taking the next argument whatever it is)
// and "--suggest" are options; a later occurrence wins. Every other argument
// is a question word. Errors: "<option> requires a value", "<option> must be
// a positive integer", and the usage text for "-h" and "--help".
base::Result<AskArgs> parseAskArgs(const Args& args);

// The sessions the question is about: the one named by the session id (the
// store's error unchanged, ErrNotFound for an unknown id); else, with a
// project, every session (by id) whose lower-cased project path or repository
// remote is not empty and contains the lower-cased project or is contained in
// it; else none.
base::Result<std::vector<schema::Session>> askScopeSessions(sqlite::Store& store,
                                                            const AskArgs& args);

// The session's messages in sequence order, each text redacted.
base::Result<std::vector<schema::Message>> redactedMessagesForSession(
    sqlite::Store& store, const schema::Session& session);

// The prompt over every redacted message of the sessions, when their
// estimated tokens are more than 0 and at most max_tokens (60000 when not
// positive); nullopt otherwise. Titles are redacted too. The prompt offers
// each session's runs of consecutive message numbers as its citations, so
// that an answer is checked against the messages it was given. Store and
// builder errors are returned.
base::Result<std::optional<llm::Prompt>> stuffedAskPrompt(
    sqlite::Store& store, std::string_view question, const std::vector<schema::Session>& sessions,
    int64_t max_tokens);

// The prompt for the question: stuffed when the scope fits, otherwise built
// from up to 25 retrieved chunks (with a query vector from `embedder` when
// there is one; it may be null), kept to the scope sessions when there are
// any. Errors: "no session matches project %q" when a project (and no
// session) is given that matches no session, the store's, "embed ask query:
// %w", the prompt builders', and "no redacted ask context found for session
// %s" or "... for query %q" when nothing was retrieved.
base::Result<llm::Prompt> buildAskPrompt(const base::Context& ctx, sqlite::Store& store,
                                         const AskArgs& args, const llm::Embedder* embedder);

// Writes "- <question>\n" for each starter question of the session named by
// args.SessionID (from its first 100 chunks and its risky events). Fails with
// "--suggest requires --session" without a session id, and with the store's
// errors.
base::Status printAskSuggestions(sqlite::Store& store, const AskArgs& args, std::ostream& out);

}  // namespace strovia::cli
