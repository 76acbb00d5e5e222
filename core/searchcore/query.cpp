// Query tokens, the FTS5 MATCH text and query classes.
#include <algorithm>
#include <array>
#include <unordered_set>

#include <utf8proc.h>

#include "core/base/text.h"
#include "core/searchcore/searchcore.h"

namespace strovia::searchcore {

namespace {

// Letters, digits and private-use characters are what the index's unicode61
// tokenizer keeps; combining marks stay inside a token so that an accent
// written as a separate code point does not split a word (the tokenizer then
// folds or splits it inside the quoted string exactly as it did when
// indexing).
bool IsTokenRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_';
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_CO:
      return true;
    default:
      return false;
  }
}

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

std::vector<std::string> Tokens(std::string_view text) {
  text = base::TrimSpace(text);
  std::vector<std::string> out;
  size_t start = 0;
  bool in_token = false;
  for (size_t i = 0; i < text.size();) {
    base::Rune r = base::DecodeRune(text, i);
    const bool token_rune = IsTokenRune(r.value);  // an invalid byte reads as U+FFFD: no token
    if (token_rune && !in_token) {
      start = i;
      in_token = true;
    } else if (!token_rune && in_token) {
      out.push_back(base::ToLower(text.substr(start, i - start)));
      in_token = false;
    }
    i += static_cast<size_t>(r.width);
  }
  if (in_token) out.push_back(base::ToLower(text.substr(start)));
  return out;
}

namespace {

base::Status CheckLength(std::string_view query) {
  if (query.size() > kMaxQueryBytes) {
    return base::Fail(
        base::Errorf("query is too long: {} bytes (at most {})", query.size(), kMaxQueryBytes));
  }
  return base::Ok();
}

// The terms of a MATCH text, each once, in the order first given.
class Terms {
 public:
  void Add(std::string term) {
    if (seen_.insert(term).second) terms_.push_back(std::move(term));
  }
  base::Result<std::string> Join(std::string_view separator) const {
    if (terms_.empty()) {
      return base::Fail(base::NewError("query must contain at least one searchable token"));
    }
    if (terms_.size() > kMaxQueryTerms) {
      return base::Fail(base::Errorf("query has too many distinct words: {} (at most {})",
                                     terms_.size(), kMaxQueryTerms));
    }
    // A term holds no double quote, so wrapping it needs no escaping.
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
};

}  // namespace

base::Result<std::string> FTS5Query(std::string_view query) {
  TRY(CheckLength(query));
  Terms terms;
  for (std::string& t : Tokens(query)) terms.Add(std::move(t));
  return terms.Join(" ");
}

base::Result<std::string> FTS5AnyQuery(std::string_view query) {
  TRY(CheckLength(query));
  Terms terms;
  for (std::string_view word : base::Fields(query)) {
    const std::vector<std::string> tokens = Tokens(word);
    if (!tokens.empty()) terms.Add(base::Join(tokens, " "));
  }
  return terms.Join(" OR ");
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
