// The "markdown" format: one page per session under "sessions/" and an
// "index.md" that links them, for people to read. Chunks, artifacts and sync
// queue entries have no place here, although the manifest counts them.
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/exporter/internal.h"
#include "core/store/tables/redaction_review.h"

namespace strovia::exporter {

namespace {

constexpr std::string_view kSessionsDir = "sessions";

// Expects lowercased input: an uppercase letter would fail here and turn into a hyphen. Slash is
// not in the set, so no id can name a subdirectory; leading and trailing dots and hyphens are cut
// later by sanitizeFileComponent.
bool KeptInFileName(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// A page being built. Times that cannot be written (a year outside 0-9999)
// are remembered as the first error instead of being dropped silently.
class Page {
 public:
  void Append(std::string_view s) { text_ += s; }
  template <typename... Args>
  void Appendf(fmt::format_string<Args...> format, Args&&... args) {
    // The arguments are evaluated before this runs, so a SectionTime or HeaderTime call among them
    // can record an error but does not touch text_ midway through a line.
    fmt::format_to(std::back_inserter(text_), format, std::forward<Args>(args)...);
  }

  // Empty for the zero time.
  std::string SectionTime(const base::Time& t) {
    return t.IsZero() ? std::string() : HeaderTime(t);
  }
  // The zero time in full, as year 1.
  std::string HeaderTime(const base::Time& t) {
    auto text = formatMarkdownTime(t, /*zero_as_empty=*/false);
    if (!text) {
      // Rendering goes on with an empty string in place of the time, and only the first error is
      // kept. Callers need no check per line, because Finish reports it.
      if (!error_) error_ = text.error();
      return {};
    }
    return std::move(*text);
  }

  // Callable only on an rvalue, as in std::move(page).Finish(), because it moves the text out. A
  // recorded error wins over the text, so an incomplete page is not returned.
  base::Result<std::string> Finish() && {
    if (error_) return base::Fail(*error_);
    return std::move(text_);
  }

 private:
  std::string text_;
  std::optional<base::Error> error_;
};

// A code span cannot hold a backtick, so the one-line annotations show them
// as apostrophes; the full command is shown unchanged in its own block.
std::string Unticked(std::string_view s) { return base::ReplaceAll(s, "`", "'"); }

// The fence starts at three backticks and grows until the text does not contain it, so the text
// cannot close its own block. Text holding a run of three gets a fence of four; a run of four gets
// five.
void writeCodeBlock(Page& page, std::string_view language, std::string_view text) {
  std::string fence = "```";
  while (base::Contains(text, fence)) fence.push_back('`');
  page.Appendf("{}{}\n{}\n{}\n\n", fence, language, text, fence);
}

// Text of nothing but whitespace gets a placeholder, so the section is not left blank. With
// as_code false the trimmed text goes in as Markdown, and its emphasis or lists take effect.
void writeMarkdownText(Page& page, std::string_view text, bool as_code) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) {
    page.Append("_No text._\n\n");
  } else if (as_code) {
    writeCodeBlock(page, "", trimmed);
  } else {
    page.Appendf("{}\n\n", trimmed);
  }
}

void writeRiskAnnotations(Page& page, const ExportData& data, const std::vector<size_t>& events) {
  page.Append("## Risk Annotations\n\n");
  bool any = false;
  for (size_t i : events) {
    const schema::Event& e = data.Events[i];
    // Every level other than empty and low is listed, including values this code does not know.
    if (e.Risk.empty() || e.Risk == schema::kRiskLow) continue;
    any = true;
    page.Appendf("- `{}` `{}` risk `{}`", page.SectionTime(e.At), e.Type, e.Risk);
    if (!e.Command.empty()) page.Appendf(" command `{}`", Unticked(e.Command));
    if (!e.FilePath.empty()) page.Appendf(" file `{}`", Unticked(e.FilePath));
    page.Append("\n");
  }
  // The flag is needed because the event list can be non-empty while each event in it is low or
  // unrated.
  if (!any) page.Append("No risky events.\n");
  page.Append("\n");
}

// The numbers in findings are positions in data.RedactionFindings. No status or severity is
// filtered out, unlike the risk list above.
void writeRedactionFindings(Page& page, const ExportData& data,
                            const std::vector<size_t>& findings) {
  page.Append("## Redaction Findings\n\n");
  for (size_t i : findings) {
    const sqlite::RedactionReview& f = data.RedactionFindings[i];
    page.Appendf("- `{}` rule `{}` severity `{}` status `{}` span `{}..{}`\n",
                 page.SectionTime(f.CreatedAt), f.RuleID, f.Severity, f.Status, f.Span.Start,
                 f.Span.End);
  }
  if (findings.empty()) page.Append("No redaction findings.\n");
  page.Append("\n");
}

void writeEvents(Page& page, const ExportData& data, const std::vector<size_t>& events) {
  page.Append("## Events\n\n");
  if (events.empty()) {
    page.Append("No events.\n\n");
    return;
  }
  for (size_t i : events) {
    const schema::Event& e = data.Events[i];
    // An event with the zero time has an empty time here, which leaves two spaces after the
    // hashes.
    page.Appendf("### {} {}\n\n", page.SectionTime(e.At), e.Type);
    page.Appendf("- Event ID: `{}`\n- Message ID: `{}`\n- Risk: `{}`\n", e.ID, e.MessageID, e.Risk);
    if (!e.FilePath.empty()) page.Appendf("- File path: `{}`\n", e.FilePath);
    page.Append("\n");
    if (!e.Command.empty()) {
      page.Append("Command:\n\n");
      writeCodeBlock(page, "sh", e.Command);
    }
    // Text that is only whitespace passes this check and then shows the "No text" placeholder
    // under its label.
    if (!e.Text.empty()) {
      page.Append("Text:\n\n");
      writeMarkdownText(page, e.Text, /*as_code=*/false);
    }
  }
}

// The range is half-open and covers one session's messages, which lie next to each other in
// data.Messages; events and findings are reached through lists of positions instead.
void writeMessages(Page& page, const ExportData& data, IndexRange messages) {
  page.Append("## Messages\n\n");
  if (messages.begin == messages.end) {
    page.Append("No messages.\n");
    return;
  }
  for (size_t i = messages.begin; i < messages.end; ++i) {
    const schema::Message& m = data.Messages[i];
    // Four digits is a minimum width, not a limit: 7 prints as 0007 and 12345 stays 12345.
    page.Appendf("### {:04} {}\n\n", m.Seq, m.Role);
    page.Appendf("- Message ID: `{}`\n- Created at: `{}`\n\n", m.ID, page.SectionTime(m.CreatedAt));
    writeMarkdownText(page, m.Text, messageIsCommandLike(m));
  }
}

const std::vector<size_t>& Positions(const std::map<std::string, std::vector<size_t>>& by_session,
                                     const std::string& id) {
  // Static, so that a session missing from the map can still be answered with a reference that
  // outlives the call.
  static const std::vector<size_t> kNone;
  auto it = by_session.find(id);
  return it == by_session.end() ? kNone : it->second;
}

IndexRange MessageRange(const ExportData& data, const std::string& id) {
  auto it = data.MessagesBySession.find(id);
  return it == data.MessagesBySession.end() ? IndexRange{} : it->second;
}

base::Status writeTextFile(const std::string& path, std::string_view text) {
  if (auto st = base::WriteFile(path, text, base::kPrivateFileMode); !st) {
    return base::Fail(base::Wrapf(st.error(), "write {}", path));
  }
  return base::Ok();
}

// Needs pages to run parallel to data.Sessions, one relative path per session in the same order,
// since pages[i] is read without a check. The totals come from the manifest, the counts per
// session from the views in data.
base::Result<std::string> RenderIndex(const ExportData& data, const Manifest& manifest,
                                      const std::vector<std::string>& pages) {
  Page page;
  page.Append("# Strovia Export\n\n");
  page.Appendf("- Schema version: `{}`\n", manifest.SchemaVersion);
  page.Appendf("- Format: `{}`\n", manifest.Format);
  page.Appendf("- Mode: `{}`\n", manifest.Mode);
  page.Appendf("- Generated at: `{}`\n", page.HeaderTime(manifest.GeneratedAt));
  page.Appendf("- Sessions: `{}`\n", manifest.Sessions);
  page.Appendf("- Messages: `{}`\n", manifest.Messages);
  page.Appendf("- Events: `{}`\n", manifest.Events);
  page.Appendf("- Chunks: `{}`\n", manifest.Chunks);
  page.Appendf("- Redaction findings: `{}`\n", manifest.RedactionFindings);
  page.Append("\n## Sessions\n\n");
  if (data.Sessions.empty()) page.Append("No sessions exported.\n");
  for (size_t i = 0; i < data.Sessions.size(); ++i) {
    const schema::Session& s = data.Sessions[i];
    const IndexRange messages = MessageRange(data, s.ID);
    page.Appendf("- [{}]({}) - source `{}`, messages `{}`, events `{}`\n",
                 escapeMarkdownLinkText(sessionMarkdownTitle(s)), pages[i], s.SourceType,
                 messages.end - messages.begin, Positions(data.EventsBySession, s.ID).size());
  }
  return std::move(page).Finish();
}

}  // namespace

// Trims and lowercases, turns each run of characters outside the kept set into one hyphen, then
// strips dots and hyphens from both ends. "../etc" becomes "..-etc" and then "etc". Returns an
// empty string when nothing is left, as for "///"; the caller must supply a name.
std::string sanitizeFileComponent(std::string_view text) {
  const std::string lowered = base::ToLower(base::TrimSpace(text));
  std::string out;
  out.reserve(lowered.size());
  bool in_run = false;
  for (size_t i = 0; i < lowered.size();) {
    const base::Rune r = base::DecodeRune(lowered, i);
    i += static_cast<size_t>(r.width);
    // An invalid byte decodes as U+FFFD, one character that is replaced.
    if (KeptInFileName(r.value)) {
      out.push_back(static_cast<char>(r.value));
      // A hyphen in the input is a kept character and ends the run, so "a -b" gives "a--b".
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  const size_t first = out.find_first_not_of("-.");
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of("-.") - first + 1);
}

// The result depends on the ids already named through the same names object, so one object must
// serve a whole export and the session order decides who gets the plain name. Ids "a-2", "A", "a"
// give a-2.md, a.md and a-3.md: the last starts at 2, finds it taken and counts on.
std::string sessionMarkdownFilename(std::string_view session_id, MarkdownPageNames& names) {
  std::string base = sanitizeFileComponent(session_id);
  if (base.empty()) base = "session";
  int n = ++names.uses[base];
  std::string name = n == 1 ? base + ".md" : fmt::format("{}-{}.md", base, n);
  // A numbered name can equal another id's own name ("a-2" after a second
  // "a"); counting on keeps every session on a page of its own.
  while (names.taken.contains(name)) name = fmt::format("{}-{}.md", base, ++n);
  // Stores the number really used, so the next id with this base starts after it instead of trying
  // the taken names again.
  names.uses[base] = n;
  names.taken.insert(name);
  return name;
}

std::string sessionMarkdownTitle(const schema::Session& session) {
  const std::string_view title = base::TrimSpace(session.Title);
  return std::string(title.empty() ? std::string_view(session.ID) : title);
}

std::string escapeMarkdownLinkText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The role must match exactly, while the text is searched without regard to case. A dollar sign
// counts only with a space after it, anywhere in the text: "~/src $ make" matches and "costs $5"
// does not.
bool messageIsCommandLike(const schema::Message& message) {
  if (message.Role == schema::kRoleTool) return true;
  const std::string lowered = base::ToLower(message.Text);
  return base::Contains(lowered, "[tool_use") || base::Contains(lowered, "$ ");
}

base::Result<std::string> formatMarkdownTime(const base::Time& t, bool zero_as_empty) {
  if (zero_as_empty && t.IsZero()) return std::string();
  return base::FormatRFC3339Nano(t.UTC());
}

// Only builds the text. The relative path is printed in the header and no file is touched; an
// error means that some time on the page could not be written.
base::Result<std::string> renderSessionMarkdown(const std::string& relative_path,
                                                const schema::Session& session,
                                                const ExportData& data) {
  Page page;
  page.Appendf("# {}\n\n", sessionMarkdownTitle(session));
  page.Appendf("- Session ID: `{}`\n", session.ID);
  page.Appendf("- Source: `{}`\n", session.SourceType);
  page.Appendf("- Project path: `{}`\n", session.ProjectPath);
  page.Appendf("- Started at: `{}`\n", page.HeaderTime(session.StartedAt));
  page.Appendf("- Updated at: `{}`\n", page.HeaderTime(session.UpdatedAt));
  page.Appendf("- Export path: `{}`\n\n", relative_path);

  const std::vector<size_t>& events = Positions(data.EventsBySession, session.ID);
  writeRiskAnnotations(page, data, events);
  writeRedactionFindings(page, data, Positions(data.FindingsBySession, session.ID));
  writeEvents(page, data, events);
  writeMessages(page, data, MessageRange(data, session.ID));
  return std::move(page).Finish();
}

// Creates the directory, writes the pages in session order and the index last, returning at the
// first failure. An index written by this call therefore links only pages that were written; pages
// finished before a failure stay on disk.
base::Status writeMarkdownBundle(const std::string& dir, const ExportData& data,
                                 const Manifest& manifest) {
  namespace fp = base::filepath;
  if (auto st = base::MkdirAll(fp::Join(dir, kSessionsDir), base::kPrivateDirMode); !st) {
    return base::Fail(base::Wrap(st.error(), "create markdown sessions directory"));
  }
  MarkdownPageNames names;
  std::vector<std::string> pages;
  pages.reserve(data.Sessions.size());
  for (const schema::Session& session : data.Sessions) {
    std::string relative = fp::Join(kSessionsDir, sessionMarkdownFilename(session.ID, names));
    const std::string path = fp::Join(dir, relative);
    // Rendered in full before the file is opened, so a page with an unwritable time leaves no
    // partial file.
    auto text = renderSessionMarkdown(relative, session, data);
    if (!text) return base::Fail(base::Wrapf(text.error(), "write {}", path));
    TRY(writeTextFile(path, *text));
    // The move comes last because the path and the page header above still read this string.
    pages.push_back(std::move(relative));
  }
  const std::string index_path = fp::Join(dir, "index.md");
  auto index = RenderIndex(data, manifest, pages);
  if (!index) return base::Fail(base::Wrapf(index.error(), "write {}", index_path));
  return writeTextFile(index_path, *index);
}

}  // namespace strovia::exporter
