#include "core/chunker/chunker.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/base/text.h"

namespace strovia::chunker {
namespace {

using std::string_view;

constexpr std::array<string_view, 18> kCommandWords = {
    "bun",    "cargo", "curl", "git",  "go", "make",  "npm",   "pnpm",  "python",
    "pytest", "rg",    "uv",   "yarn", "rm", "chmod", "chown", "rmdir", "powershell"};

struct Patterns {
  RE2 file_path{
      R"re((?:^|[\s"'(\[])([A-Za-z]:\\[A-Za-z0-9_. -]+(?:\\[A-Za-z0-9_. -]+)+|[A-Za-z0-9_.-]+(?:/[A-Za-z0-9_.-]+)+\.[A-Za-z0-9]+))re"};
  RE2 dotted_symbol{
      R"re(\b([A-Za-z_][A-Za-z0-9_]*\.[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)?)\b)re"};
  RE2 declared_symbol{
      R"re(\b(?:func|function|class|type|interface|struct)\s+([A-Za-z_][A-Za-z0-9_]*)\b)re"};
  RE2 json_command{R"re("(?:cmd|command)"\s*:\s*"([^"]+)")re"};
  RE2 diff_line{R"re((?m)^(diff --git |@@ |\+\+\+ |--- ))re"};
};

const Patterns& P() {
  static const Patterns* patterns = new Patterns();
  return *patterns;
}

// RE2 matches no invalid UTF-8 byte at all, so a negated class such as the
// JSON command's [^"] would stop at one and lose the whole match. Each
// invalid byte becomes \x01 for matching: one character that, like U+FFFD,
// is no word character, no white space, no quote and in no positive class of
// the patterns. The copy keeps every offset of the text.
bool RepairForMatching(string_view text, std::string& out) {
  if (base::ValidUTF8(text)) return false;
  out.assign(text);
  for (size_t i = 0; i < text.size();) {
    const base::Rune r = base::DecodeRune(text, i);
    if (r.value == 0xFFFD && r.width == 1) out[i] = '\x01';
    i += static_cast<size_t>(r.width);
  }
  return true;
}

// Group 1 of every match of `re` in `text`, left to right without overlap,
// as views into `text`. Matching runs over the whole text from a start
// position so that ^ and \b see the real context.
template <typename Fn>
void ForEachGroup1(const RE2& re, string_view text, Fn&& fn) {
  std::string repaired;
  const string_view subject = RepairForMatching(text, repaired) ? string_view(repaired) : text;
  size_t pos = 0;
  re2::StringPiece groups[2];
  const re2::StringPiece whole(subject.data(), subject.size());
  while (pos <= subject.size()) {
    if (!re.Match(whole, pos, subject.size(), RE2::UNANCHORED, groups, 2)) break;
    const size_t at = static_cast<size_t>(groups[1].data() - subject.data());
    fn(text.substr(at, groups[1].size()));
    size_t end = static_cast<size_t>(groups[0].data() - subject.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
}

// Last occurrence of needle in text. std::string_view::rfind compares at
// every position; jumping between candidates of the first byte is far faster
// on the long windows the splitter searches.
size_t RFind(string_view text, string_view needle) {
  if (needle.empty() || needle.size() > text.size()) return string_view::npos;
  const char first = needle.front();
  size_t limit = text.size() - needle.size() + 1;  // candidates lie in [0, limit)
  while (limit > 0) {
    const void* hit = ::memrchr(text.data(), first, limit);
    if (hit == nullptr) return string_view::npos;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    if (text.compare(at, needle.size(), needle) == 0) return at;
    limit = at;
  }
  return string_view::npos;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

size_t FirstCharLen(string_view text) {
  if (text.empty()) return 0;
  return static_cast<size_t>(base::DecodeRune(text, 0).width);
}

// The largest cut at or before n that does not split a character; never 0 for
// a non-empty text (a lone first character is taken whole).
size_t Utf8PrefixBoundary(string_view text, int64_t n) {
  if (n >= static_cast<int64_t>(text.size())) return text.size();
  if (n < 1) return 0;
  size_t i = static_cast<size_t>(n);
  while (i > 0 && IsContinuation(static_cast<unsigned char>(text[i]))) --i;
  if (i > 0) return i;
  return FirstCharLen(text);
}

// The first marker that occurs in the window decides, at its last occurrence;
// later markers are not looked at.
int64_t TraceStartIndex(string_view window) {
  for (string_view marker : {string_view("Traceback (most recent call last):"),
                             string_view("\nError:"), string_view("\nException:")}) {
    size_t at = RFind(window, marker);
    if (at != string_view::npos) return static_cast<int64_t>(at);
  }
  return -1;
}

// The last newline whose following line is not a stack-trace frame, so that a
// trace is not cut between its frames.
int64_t LastNonStackTraceNewline(string_view window) {
  size_t end = window.size();
  while (end > 0) {
    size_t nl = window.rfind('\n', end - 1);
    if (nl == string_view::npos) return -1;
    size_t next = window.find('\n', nl + 1);
    string_view line =
        window.substr(nl + 1, (next == string_view::npos ? window.size() : next) - nl - 1);
    line = base::TrimSpace(line);
    if (!line.starts_with("at ") && !line.starts_with("File \"")) return static_cast<int64_t>(nl);
    end = nl;
  }
  return -1;
}

int64_t SplitCut(string_view text, int64_t limit) {
  size_t w = Utf8PrefixBoundary(text, limit);
  string_view window = text.substr(0, w);
  int64_t threshold = static_cast<int64_t>(w / 2);
  int64_t at = TraceStartIndex(window);
  if (at >= threshold) return at;
  size_t blank = RFind(window, "\n\n");
  if (blank != string_view::npos && static_cast<int64_t>(blank) >= threshold) {
    return static_cast<int64_t>(blank);
  }
  at = LastNonStackTraceNewline(window);
  if (at >= threshold) return at;
  size_t nl = window.rfind('\n');
  return nl == string_view::npos ? -1 : static_cast<int64_t>(nl);
}

// Trimmed, non-empty, without exact repeats, in byte order. Works on views
// into the text so that only the surviving entries are copied.
std::vector<std::string> UniqueSorted(std::vector<string_view> items) {
  size_t kept = 0;
  for (string_view item : items) {
    string_view t = base::TrimSpace(item);
    if (!t.empty()) items[kept++] = t;
  }
  items.resize(kept);
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return std::vector<std::string>(items.begin(), items.end());
}

// The text lower-cased for the classifier's substring tests. Only two code
// points lower-case into ASCII (KELVIN SIGN and LATIN CAPITAL I WITH DOT
// ABOVE); without them, ASCII lower-casing finds exactly the same ASCII
// needles as full Unicode lower-casing, at a fraction of the cost.
std::string LowerForSearch(string_view text) {
  if (text.find("\xE2\x84\xAA") != string_view::npos ||
      text.find("\xC4\xB0") != string_view::npos) {
    return base::ToLower(text);
  }
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool LooksLikeCommandLine(string_view line) {
  if (line.empty() || line.size() > 300) return false;
  if (line.find('\0') != string_view::npos) return false;
  // The first white-space-separated field; the line arrives trimmed.
  size_t end = 0;
  while (end < line.size()) {
    base::Rune r = base::DecodeRune(line, end);
    if (!(r.width == 1 && r.value == 0xFFFD) && base::IsSpace(r.value)) break;
    end += static_cast<size_t>(r.width);
  }
  // Lower-casing shrinks a code point by at most two bytes, so a long field
  // can never become one of the (at most ten-byte) command words.
  if (end == 0 || end > 30) return false;
  std::string first = base::ToLower(line.substr(0, end));
  return std::find(kCommandWords.begin(), kCommandWords.end(), first) != kCommandWords.end();
}

struct Settings {
  int64_t byte_limit;
  int64_t turn_token_limit;
  int64_t group_budget;
  int64_t overlap_bytes;
  bool grouping;
};

int64_t SaturatingTimes4(int64_t v) {
  return v > std::numeric_limits<int64_t>::max() / 4 ? std::numeric_limits<int64_t>::max() : v * 4;
}

Settings EffectiveSettings(const ChunkOptions& o) {
  if (o.MaxChars > 0) {
    return Settings{o.MaxChars, 0, 0, SaturatingTimes4(std::max<int64_t>(o.OverlapTokens, 0)),
                    false};
  }
  int64_t t = o.MaxTokens > 0 ? o.MaxTokens : 2000;
  int64_t overlap = o.OverlapTokens > 0 ? o.OverlapTokens : 120;
  return Settings{SaturatingTimes4(t), t, std::min<int64_t>(t, 1000), SaturatingTimes4(overlap),
                  true};
}

schema::Chunk MakeChunk(const schema::Session& session,
                        const std::vector<const schema::Message*>& covered, std::string type,
                        std::string text, int64_t part_index, int64_t part_count, size_t third) {
  schema::Chunk c;
  c.SessionID = session.ID;
  c.Type = std::move(type);
  c.MsgStart = covered.front()->Seq;
  c.MsgEnd = covered.back()->Seq;
  c.ID = fmt::format("{}:chunk:{:04}:{:04}:{:02}", session.ID, c.MsgStart, c.MsgEnd, third);
  std::string ids;
  for (size_t i = 0; i < covered.size(); ++i) {
    if (i > 0) ids += ',';
    ids += covered[i]->ID;
  }
  c.Metadata["message_ids"] = std::move(ids);
  c.Metadata["part_index"] = std::to_string(part_index);
  c.Metadata["part_count"] = std::to_string(part_count);
  c.Metadata["token_estimate"] = std::to_string(EstimateTokens(text));
  if (covered.size() == 1) c.Metadata["message_id"] = covered.front()->ID;
  c.Symbols = ExtractSymbols(text);
  c.FilePaths = ExtractFilePaths(text);
  c.Commands = ExtractCommands(text);
  c.Text = std::move(text);
  return c;
}

}  // namespace

int64_t EstimateTokens(string_view text) {
  string_view t = base::TrimSpace(text);
  return static_cast<int64_t>((t.size() + 3) / 4);
}

std::vector<std::string> ExtractFilePaths(string_view text) {
  std::vector<string_view> out;
  ForEachGroup1(P().file_path, text, [&](string_view g) {
    size_t b = g.find_first_not_of(".,:;");
    if (b == string_view::npos) return;
    size_t e = g.find_last_not_of(".,:;");
    out.push_back(g.substr(b, e - b + 1));
  });
  return UniqueSorted(std::move(out));
}

std::vector<std::string> ExtractCommands(string_view text) {
  std::vector<string_view> out;
  ForEachGroup1(P().json_command, text, [&](string_view g) { out.push_back(g); });
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    string_view line = text.substr(start, (nl == string_view::npos ? text.size() : nl) - start);
    line = base::TrimSpace(line);
    if (line.starts_with("$ ") || line.starts_with("% ")) {
      out.push_back(line.substr(2));
    } else if (line.starts_with("[tool_use Bash]")) {
      out.push_back(line.substr(15));
    } else if (LooksLikeCommandLine(line)) {
      out.push_back(line);
    }
    if (nl == string_view::npos) break;
    start = nl + 1;
  }
  return UniqueSorted(std::move(out));
}

std::vector<std::string> ExtractSymbols(string_view text) {
  std::vector<string_view> out;
  ForEachGroup1(P().declared_symbol, text, [&](string_view g) { out.push_back(g); });
  ForEachGroup1(P().dotted_symbol, text, [&](string_view g) { out.push_back(g); });
  return UniqueSorted(std::move(out));
}

std::string ClassifyMessage(string_view text) {
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), P().diff_line)) {
    return std::string(schema::kChunkDiff);
  }
  std::string lower = LowerForSearch(text);
  auto has = [&](string_view needle) { return lower.find(needle) != std::string::npos; };
  if (has("traceback") || has("exception") || has("stack trace") ||
      (has("error") && has("failed"))) {
    return std::string(schema::kChunkError);
  }
  if (has("[tool_use") || has("$ ") || !ExtractCommands(text).empty()) {
    return std::string(schema::kChunkCommand);
  }
  return std::string(schema::kChunkConversation);
}

std::vector<string_view> SplitText(string_view text, int64_t limit, int64_t overlap) {
  std::vector<string_view> parts;
  if (static_cast<int64_t>(text.size()) <= limit) {
    parts.push_back(text);
    return parts;
  }
  if (overlap >= limit / 2) overlap = limit / 5;
  string_view rest = text;
  while (static_cast<int64_t>(rest.size()) > limit) {
    int64_t cut = SplitCut(rest, limit);
    if (cut < limit / 2) cut = static_cast<int64_t>(Utf8PrefixBoundary(rest, limit));
    size_t d = Utf8PrefixBoundary(rest, cut);
    if (d < 1) d = std::max<size_t>(FirstCharLen(rest), 1);
    parts.push_back(base::TrimSpace(rest.substr(0, d)));
    if (overlap > 0 && static_cast<int64_t>(d) - overlap > 0) {
      size_t s = d - static_cast<size_t>(overlap);
      while (s > 0 && IsContinuation(static_cast<unsigned char>(rest[s]))) --s;
      if (s > 0) d = s;
    }
    rest = base::TrimSpace(rest.substr(d));
  }
  if (!rest.empty()) parts.push_back(rest);
  return parts;
}

std::vector<schema::Chunk> FromMessages(const schema::Session& session,
                                        const std::vector<schema::Message>& messages,
                                        const ChunkOptions& options) {
  const Settings settings = EffectiveSettings(options);
  std::vector<schema::Chunk> chunks;
  std::vector<const schema::Message*> group;
  int64_t group_tokens = 0;

  auto emit_group = [&]() {
    if (group.empty()) return;
    std::string text;
    for (size_t i = 0; i < group.size(); ++i) {
      if (i > 0) text += "\n\n";
      fmt::format_to(std::back_inserter(text), "[message {} role={}]\n{}", group[i]->Seq,
                     group[i]->Role, base::TrimSpace(group[i]->Text));
    }
    chunks.push_back(MakeChunk(session, group, std::string(schema::kChunkConversation),
                               std::string(base::TrimSpace(text)), 0, 1, chunks.size()));
    group.clear();
    group_tokens = 0;
  };

  for (const schema::Message& m : messages) {
    string_view text = base::TrimSpace(m.Text);
    if (text.empty()) continue;
    std::string type = ClassifyMessage(text);
    int64_t tokens = EstimateTokens(text);
    if (settings.grouping && type == schema::kChunkConversation &&
        tokens <= settings.turn_token_limit) {
      if (!group.empty() && group_tokens + tokens > settings.group_budget) emit_group();
      group.push_back(&m);
      group_tokens += tokens;
      continue;
    }
    emit_group();
    std::vector<string_view> parts = SplitText(text, settings.byte_limit, settings.overlap_bytes);
    const std::vector<const schema::Message*> covered{&m};
    for (size_t j = 0; j < parts.size(); ++j) {
      // An unsplit message's only part is its whole text, already classified.
      std::string part_type = parts.size() == 1 ? type : ClassifyMessage(parts[j]);
      chunks.push_back(MakeChunk(session, covered, std::move(part_type), std::string(parts[j]),
                                 static_cast<int64_t>(j), static_cast<int64_t>(parts.size()), j));
    }
  }
  emit_group();
  return chunks;
}

}  // namespace strovia::chunker
