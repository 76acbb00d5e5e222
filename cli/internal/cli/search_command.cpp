#include "cli/internal/cli/search_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/option_words.h"
#include "cli/internal/clibase/printed_text.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/context.h"
#include "core/base/search_time.h"
#include "core/base/text.h"
#include "core/retrieval/embeddings.h"
#include "core/schema/schema.h"
#include "core/searchcore/searchcore.h"
#include "core/store/search/search.h"
#include "core/store/tables/chunks.h"

namespace strovia::cli {

namespace {

constexpr int64_t kDefaultSearchLimit = 10;
constexpr int64_t kEvidencePerSession = 3;
constexpr std::string_view kSearchUsage =
    "search usage: strovia search <query> [--source <type>] [--type <chunk-type>] [--flat] "
    "[--limit <n>] [--data-dir <path>]";

enum class Option {
  kSource,
  kChunkType,
  kRisk,
  kLimit,
  kAccount,
  kMachine,
  kCommand,
  kFile,
  kFrom,
  kTo,
  kDataDir,
  kFlat,
  kHelp,
};

using OptionWord = clibase::OptionWord<Option>;

// Only these exact words are options; "--limit=5" and the like are query words.
constexpr OptionWord kOptionWords[] = {
    {"--source", Option::kSource},
    {"-source", Option::kSource},
    {"--type", Option::kChunkType},
    {"-type", Option::kChunkType},
    {"--chunk-type", Option::kChunkType},
    {"--risk", Option::kRisk},
    {"--limit", Option::kLimit},
    {"-limit", Option::kLimit},
    {"--account", Option::kAccount},
    {"-account", Option::kAccount},
    {"--account-hint", Option::kAccount},
    {"--machine", Option::kMachine},
    {"-machine", Option::kMachine},
    {"--machine-id", Option::kMachine},
    {"--command", Option::kCommand},
    {"--file", Option::kFile},
    {"--file-path", Option::kFile},
    {"--from", Option::kFrom},
    {"--to", Option::kTo},
    {"--data-dir", Option::kDataDir},
    {"-data-dir", Option::kDataDir},
    {"--flat", Option::kFlat, false},
    {"-h", Option::kHelp, false},
    {"--help", Option::kHelp, false},
};

bool hasFlag(const Args& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

base::Result<SearchArgs> parseSearchArgs(const Args& args) {
  SearchArgs parsed;
  parsed.DataDir = clibase::defaultDataDir();
  parsed.Options.Limit = kDefaultSearchLimit;
  sqlite::SearchOptions& o = parsed.Options;
  auto apply = [&](Option option, std::string_view word, std::string_view value) -> base::Status {
    switch (option) {
      case Option::kFlat:
        break;
      case Option::kHelp:
        return base::Fail(base::NewError(std::string(kSearchUsage)));
      case Option::kSource:
        o.SourceType = TRY(schema::ParseSourceType(value));
        break;
      case Option::kChunkType:
        o.ChunkType = TRY(schema::ParseChunkType(value));
        break;
      case Option::kRisk:
        o.Risk = TRY(schema::ParseRiskLevel(value));
        break;
      case Option::kLimit: {
        const std::optional<int64_t> n = base::ParseInt(value);
        if (!n || *n < 1) return base::Fail(base::Errorf("{} must be a positive integer", word));
        o.Limit = *n;
        break;
      }
      case Option::kAccount:
        o.AccountHint = std::string(value);
        break;
      case Option::kMachine:
        o.MachineID = std::string(value);
        break;
      case Option::kCommand:
        o.Command = std::string(value);
        break;
      case Option::kFile:
        o.FilePath = std::string(value);
        break;
      case Option::kFrom:
      case Option::kTo: {
        auto t = base::ParseSearchTime(value, option == Option::kTo);
        if (!t) return base::Fail(base::Wrap(t.error(), word));
        (option == Option::kFrom ? o.From : o.To) = *t;
        break;
      }
      case Option::kDataDir:
        parsed.DataDir = std::string(value);
        break;
    }
    return base::Ok();
  };
  parsed.Query = TRY(clibase::ReadOptionWords<Option>(args, kOptionWords, apply));
  return parsed;
}

namespace {

// Titles and snippets are archive texts: printed redacted (snippets come
// redacted from the store; a title may repeat, bare, a secret found
// elsewhere in its session), and a snippet on its hit's one line.
base::Status WriteResults(sqlite::Store& store,
                          const std::vector<sqlite::SessionSearchResult>& sessions,
                          std::ostream& out) {
  for (const auto& s : sessions) {
    const std::string_view trimmed = base::TrimSpace(s.Title);
    std::string title = s.SessionID;
    if (!trimmed.empty()) title = TRY(sqlite::SessionSecrets(store, s.SessionID)).Redact(trimmed);
    out << fmt::format("{} {} hits={} source={}\n", s.SessionID, title, s.HitCount, s.SourceType);
    for (const auto& e : s.Evidence) {
      out << fmt::format("  - {}:{}-{} {}\n", e.ChunkID, e.MsgStart, e.MsgEnd,
                         clibase::snippetLine(e.Snippet));
    }
  }
  return base::Ok();
}

base::Status WriteResults(sqlite::Store&, const std::vector<sqlite::SearchResult>& hits,
                          std::ostream& out) {
  for (const auto& h : hits) {
    out << fmt::format("{} {}:{}-{} {}\n", h.SessionID, h.ChunkID, h.MsgStart, h.MsgEnd,
                       clibase::snippetLine(h.Snippet));
  }
  return base::Ok();
}

template <typename T>
base::Status Report(sqlite::Store& store, const base::Result<std::vector<T>>& results,
                    std::string_view query, std::ostream& out) {
  if (!results) {
    return base::Fail(base::Wrap(results.error(), "search failed"));
  }
  if (results->empty()) {
    out << "no results for " << base::Quote(query) << "\n";
    return base::Ok();
  }
  if (auto written = WriteResults(store, *results, out); !written) {
    return base::Fail(base::Wrap(written.error(), "search failed"));
  }
  return base::Ok();
}

}  // namespace

base::Status runSearch(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  auto parsed = parseSearchArgs(args);
  if (!parsed) {
    return base::Fail(clibase::UsageError(base::Wrap(parsed.error(), "search failed")));
  }
  // Looked for among all the arguments, so a "--flat" that stood as another
  // option's value still counts.
  const bool flat = hasFlag(args, "--flat");
  if (parsed->Query.empty()) {
    return base::Fail(clibase::UsageError("search failed: query is required"));
  }

  // Refused before the archive is opened and the embedder sees it.
  if (auto match = searchcore::FTS5Query(parsed->Query); !match) {
    return base::Fail(base::Wrap(match.error(), "search failed"));
  }

  auto archive = lifecycle::openCLIStore(parsed->DataDir, sqlite::Access::kRead);
  if (!archive) {
    return base::Fail(base::Wrap(archive.error(), "search failed: open local store"));
  }
  const std::shared_ptr<const llm::Embedder> embedder =
      retrieval::DataDirEmbedder(archive->dataDir());
  auto embedded = retrieval::AddQueryEmbedding(base::Context::Background(), parsed->Query,
                                               embedder.get(), parsed->Options);
  if (!embedded) {
    return base::Fail(base::Wrap(embedded.error(), "search failed: embed query"));
  }

  base::Status status;
  if (flat) {
    status =
        Report(archive->store(),
               sqlite::SearchChunksWithOptions(archive->store(), parsed->Query, embedded->Options),
               parsed->Query, out);
  } else {
    status = Report(archive->store(),
                    sqlite::SearchSessionsWithOptions(archive->store(), parsed->Query,
                                                      kEvidencePerSession, embedded->Options),
                    parsed->Query, out);
  }
  (void)archive->Close();  // a read-only command: a close failure changes no result
  return status;
}

}  // namespace strovia::cli
