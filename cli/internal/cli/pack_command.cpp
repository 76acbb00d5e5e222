#include "cli/internal/cli/pack_command.h"

#include <optional>
#include <string_view>
#include <vector>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/option_words.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/context.h"
#include "core/base/text.h"
#include "core/continuation/continuation.h"

namespace strovia::cli {

namespace {

constexpr std::string_view kPackUsage =
    "pack usage: strovia pack <goal> [--project <path>] [--limit <n>] [--max-tokens <n>] "
    "[--data-dir <path>]";

enum class Option { kLimit, kMaxTokens, kProject, kDataDir, kHelp };

using OptionWord = clibase::OptionWord<Option>;

// No other spellings: "-project", "-max-tokens" and "--limit=5" are goal words.
constexpr OptionWord kOptionWords[] = {
    {"--limit", Option::kLimit},          {"-limit", Option::kLimit},
    {"--max-tokens", Option::kMaxTokens}, {"--project", Option::kProject},
    {"--data-dir", Option::kDataDir},     {"-data-dir", Option::kDataDir},
    {"-h", Option::kHelp, false},         {"--help", Option::kHelp, false},
};

base::Result<int64_t> PositiveInt(std::string_view option, std::string_view value) {
  const std::optional<int64_t> n = base::ParseInt(value);
  if (!n || *n < 1) return base::Fail(base::Errorf("{} must be a positive integer", option));
  return *n;
}

}  // namespace

base::Result<PackArgs> parsePackArgs(const Args& args) {
  PackArgs parsed;
  parsed.DataDir = clibase::defaultDataDir();
  auto apply = [&](Option option, std::string_view word, std::string_view value) -> base::Status {
    switch (option) {
      case Option::kHelp:
        return base::Fail(base::NewError(std::string(kPackUsage)));
      case Option::kLimit:
        parsed.Limit = TRY(PositiveInt(word, value));
        break;
      case Option::kMaxTokens:
        parsed.MaxTokens = TRY(PositiveInt(word, value));
        break;
      case Option::kProject:
        parsed.Project = std::string(base::TrimSpace(value));
        break;
      case Option::kDataDir:
        parsed.DataDir = std::string(value);
        break;
    }
    return base::Ok();
  };
  parsed.Goal = TRY(clibase::ReadOptionWords<Option>(args, kOptionWords, apply));
  return parsed;
}

base::Status runPack(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  auto parsed = parsePackArgs(args);
  if (!parsed) {
    return base::Fail(clibase::UsageError(base::Wrap(parsed.error(), "pack failed")));
  }
  if (parsed->Goal.empty()) {
    return base::Fail(clibase::UsageError("pack failed: goal is required"));
  }

  auto archive = lifecycle::openCLIStore(parsed->DataDir, sqlite::Access::kRead);
  if (!archive) {
    return base::Fail(base::Wrap(archive.error(), "pack failed: open local store"));
  }
  auto pack = continuation::Build(base::Context::Background(), &archive->store(),
                                  {.Goal = parsed->Goal,
                                   .Limit = parsed->Limit,
                                   .MaxTokens = parsed->MaxTokens,
                                   .Project = parsed->Project});
  (void)archive->Close();  // a read-only command: a close failure changes no result
  if (!pack) {
    // Nothing to hand over is a refusal, not a fault of the archive.
    const bool refused = base::Is(pack.error(), continuation::ErrNoLocalContext);
    const char* verb = refused ? "refused" : "failed";
    return base::Fail(base::Wrapf(pack.error(), "pack {}", verb));
  }
  out << continuation::RenderMarkdown(*pack);
  return base::Ok();
}

}  // namespace strovia::cli
