// Query tokens, the FTS5 MATCH text and query classes.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/base/text.h"
#include "core/searchcore/searchcore.h"

namespace strovia::searchcore {

namespace {

constexpr std::array<std::string_view, 11> kPathExtensions = {
    "go", "ts", "tsx", "js", "jsx", "py", "json", "yaml", "yml", "toml", "md"};
constexpr std::array<std::string_view, 13> kCommandWords = {
    "go",     "git",    "npm",  "pnpm", "yarn", "bun", "cargo",
    "python", "pytest", "make", "rg",   "curl", "ssh"};
constexpr std::array<std::string_view, 12> kForensicWords = {
    "crash", "error",  "exception", "incident", "leak",      "panic",
    "risk",  "secret", "security",  "token",    "traceback", "unsafe"};
constexpr std::array<std::string_view, 8> kVaguePhrases = {
    "what did",        "what happened", "where did", "how did",
    "do you remember", "remind me",     "summarize", "continue"};
constexpr std::array<std::string_view, 3> kVagueWords = {"remember", "context", "recap"};

template <size_t N>
bool OneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

template <size_t N>
bool AnyTokenOf(const std::vector<std::string>& tokens,
                const std::array<std::string_view, N>& words) {
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](const std::string& t) { return OneOf(t, words); });
}

bool LooksLikePath(std::string_view q) {
  if (base::Contains(q, "/") || base::Contains(q, "\\")) return true;
  for (std::string_view ext : kPathExtensions) {
    if (base::Contains(q, std::string(".") + std::string(ext))) return true;
  }
  return false;
}

bool LooksLikeCommand(std::string_view q, const std::vector<std::string>& tokens) {
  if (base::Contains(q, "$ ") || base::Contains(q, " --") || base::Contains(q, " && ")) return true;
  return !tokens.empty() && OneOf(tokens.front(), kCommandWords);
}

bool LooksVague(std::string_view q, const std::vector<std::string>& tokens) {
  if (base::HasSuffix(q, "?")) return true;
  for (std::string_view phrase : kVaguePhrases) {
    if (base::Contains(q, phrase)) return true;
  }
  return AnyTokenOf(tokens, kVagueWords) || tokens.size() >= 6;
}

}  // namespace

namespace {

base::Status CheckLength(std::string_view query) {
  if (query.size() > kMaxQueryBytes) {
    return base::Fail(
        base::Errorf("query is too long: {} bytes (at most {})", query.size(), kMaxQueryBytes));
  }
  return base::Ok();
}

// A phrase: the tokens of one word, as the index runs them one after the
// other; longer words keep their first kMaxPhraseTokens, which still match
// every text the whole word matches.
std::vector<std::string> PhraseOf(std::string_view word) {
  std::vector<std::string> tokens = Tokens(word);
  if (tokens.size() > kMaxPhraseTokens) tokens.resize(kMaxPhraseTokens);
  return tokens;
}

// The terms of a MATCH text, each once, in the order first given, and what
// the index runs for them: a token for each term, a phrase's every token.
class Terms {
 public:
  // Whether `term` is new; its `tokens` are counted only then.
  bool Add(std::string term, size_t tokens) {
    if (!seen_.insert(term).second) return false;
    terms_.push_back(std::move(term));
    tokens_ += tokens;
    return true;
  }
  bool Has(const std::string& term) const { return seen_.contains(term); }
  size_t tokens() const { return tokens_; }

  base::Result<std::string> Join(std::string_view separator) const {
    if (terms_.empty()) {
      return base::Fail(base::NewError("query must contain at least one searchable token"));
    }
    if (tokens_ > kMaxQueryTerms) {
      return base::Fail(base::Errorf("query has too many distinct words: {} (at most {})", tokens_,
                                     kMaxQueryTerms));
    }
    // A token holds no double quote (the tokenizer separates at one), so
    // wrapping it needs no escaping.
    std::string out;
    for (const std::string& t : terms_) {
      if (!out.empty()) out.append(separator);
      out.push_back('"');
      out.append(t);
      out.push_back('"');
    }
    return out;
  }

 private:
  std::vector<std::string> terms_;
  std::unordered_set<std::string> seen_;
  size_t tokens_ = 0;
};

}  // namespace

base::Result<std::string> FTS5Query(std::string_view query) {
  TRY(CheckLength(query));
  Terms terms;
  for (std::string& t : Tokens(query)) terms.Add(std::move(t), 1);
  return terms.Join(" ");
}

base::Result<std::string> FTS5AnyQuery(std::string_view query) {
  TRY(CheckLength(query));
  Terms terms;
  for (std::string_view word : base::Fields(query)) {
    const std::vector<std::string> phrase = PhraseOf(word);
    if (!phrase.empty()) terms.Add(base::Join(phrase, " "), phrase.size());
  }
  return terms.Join(" OR ");
}

std::string WithinQueryBounds(std::string_view text, Match match) {
  std::string out;
  Terms terms;
  auto append = [&out](std::string_view piece) {
    if (out.size() + piece.size() + 1 > kMaxQueryBytes) return false;
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
    return true;
  };
  for (std::string_view word : base::Fields(text)) {
    std::vector<std::string> tokens = match == Match::kAny ? PhraseOf(word) : Tokens(word);
    if (tokens.empty()) continue;
    if (match == Match::kAny) {
      std::string phrase = base::Join(tokens, " ");
      if (terms.Has(phrase)) continue;
      if (terms.tokens() + tokens.size() > kMaxQueryTerms) break;
      terms.Add(phrase, tokens.size());
    } else {
      size_t fresh = 0;
      for (const std::string& t : tokens) fresh += terms.Has(t) ? 0 : 1;
      if (terms.tokens() + fresh > kMaxQueryTerms) {
        // A first word of more tokens than a query may hold (a path, a
        // snake_case chain) gives its first ones.
        if (out.empty()) {
          for (std::string& t : tokens) {
            if (terms.tokens() == kMaxQueryTerms) break;
            if (terms.Add(t, 1) && !append(t)) break;
          }
        }
        break;
      }
      for (const std::string& t : tokens) terms.Add(t, 1);
    }
    if (!append(word)) {
      // A word longer than a query may be (pasted data): its tokens stand
      // in for it.
      if (out.empty()) append(base::Join(tokens, " ").substr(0, kMaxQueryBytes - 1));
      break;
    }
  }
  return out;
}

QueryClass ClassifyQuery(std::string_view query) {
  const std::string q = base::ToLower(base::TrimSpace(query));
  const std::vector<std::string> tokens = Tokens(q);
  if (LooksLikePath(q)) return {"path", 1.0, 0.2, 60};
  if (LooksLikeCommand(q, tokens)) return {"command", 1.0, 0.25, 60};
  if (AnyTokenOf(tokens, kForensicWords)) return {"forensic", 1.0, 0.65, 60};
  if (LooksVague(q, tokens)) return {"vague", 0.8, 1.0, 60};
  return {"exact", 1.0, 0.35, 60};
}

}  // namespace strovia::searchcore
