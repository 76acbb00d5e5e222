#include "cli/internal/clibase/safe_text.h"

#include <algorithm>

#include "core/base/text.h"

namespace strovia::clibase {

namespace {

constexpr size_t kMaxCodeLength = 64;
constexpr std::string_view kFallbackUploadCode = "artifact_sync_failed";
constexpr std::string_view kRedacted = "[REDACTED]";
constexpr size_t kMinTokenLength = 8;

bool codeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

bool schemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '.' || c == '-';
}

// Where a URL written in running text ends: at white space, a quote or an
// angle bracket, or the end of the text.
bool urlEnds(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

bool spaceChar(char c) { return c == ' ' || c == '\t'; }

std::string scrubURLs(std::string_view text) {
  std::string out;
  size_t i = 0;
  for (;;) {
    const size_t mark = text.find("://", i);
    if (mark == std::string_view::npos) break;
    size_t scheme = mark;
    while (scheme > i && schemeChar(text[scheme - 1])) --scheme;
    if (scheme == mark) {  // "://" with no scheme before it
      out.append(text.substr(i, mark + 3 - i));
      i = mark + 3;
      continue;
    }
    size_t end = mark + 3;
    while (end < text.size() && !urlEnds(text[end])) ++end;
    // Punctuation that ends a sentence or a clause is not part of the URL.
    while (end > mark + 3 &&
           std::string_view(".,:;)]").find(text[end - 1]) != std::string_view::npos)
      --end;
    std::string_view rest = text.substr(mark + 3, end - mark - 3);
    out.append(text.substr(i, mark + 3 - i));
    // The authority ends at the first "/", "?" or "#"; user information is
    // what comes before its last "@".
    const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    out.append(authority);
    std::string_view tail = rest.substr(authority_end);
    const size_t cut = tail.find_first_of("?#");
    out.append(tail.substr(0, cut));
    if (cut != std::string_view::npos) {
      out += tail[cut];
      out.append(kRedacted);
    }
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

std::string scrubBearer(const std::string& text) {
  const std::string lower = base::ToLower(text);
  std::string out;
  size_t i = 0;
  for (;;) {
    const size_t at = lower.find("bearer", i);
    if (at == std::string::npos) break;
    size_t word = at + 6;
    if (word >= text.size() || !spaceChar(text[word])) {
      out.append(text, i, word - i);
      i = word;
      continue;
    }
    while (word < text.size() && spaceChar(text[word])) ++word;
    size_t end = word;
    while (end < text.size() && !urlEnds(text[end]) && text[end] != ',' && text[end] != ';') ++end;
    out.append(text, i, word - i);
    // Short words are prose ("bearer token"), not credentials.
    if (end - word >= kMinTokenLength) {
      out.append(kRedacted);
      i = end;
    } else {
      i = word;
    }
  }
  out.append(text, i, std::string::npos);
  return out;
}

}  // namespace

std::string safeUploadErrorCode(std::string_view text, std::string_view token) {
  text = base::TrimSpace(text);
  if (text.empty()) return "";
  const bool plain =
      text.size() <= kMaxCodeLength && std::all_of(text.begin(), text.end(), codeChar);
  token = base::TrimSpace(token);
  if (!plain || (!token.empty() && text.find(token) != std::string_view::npos)) {
    return std::string(kFallbackUploadCode);
  }
  return std::string(text);
}

std::string scrubErrorText(std::string_view text, std::string_view token) {
  std::string out = scrubBearer(scrubURLs(text));
  token = base::TrimSpace(token);
  if (!token.empty()) {
    for (size_t at; (at = out.find(token)) != std::string::npos;)
      out.replace(at, token.size(), kRedacted);
  }
  return out;
}

}  // namespace strovia::clibase
