// The preview page: one self-contained HTML document (no scripts, no outside
// resources). The page's templates are parsed once, at start-up, into
// literal markup and named slots; every slot is filled with escaped text, so
// no value can ever be inserted as markup.
#include <initializer_list>
#include <utility>

#include "core/base/text.h"
#include "core/sharepreview/internal.h"

namespace strovia::sharepreview::internal {
namespace {

// A template whose slots are written "{{name}}".
class Template {
 public:
  // Each pass cuts the text at the next "{{" and the first "}}" after it, stores the literal
  // before the slot with the slot's name, and goes on behind the closing braces. Names are taken
  // byte for byte, blanks included. The parts own copies, so the text need not outlive the call.
  explicit Template(std::string_view text) {
    while (!text.empty()) {
      const size_t open = text.find("{{");
      // When no "{{" is left, close is npos as well, so the one test below ends the parse in both
      // cases. An opening mark that is never closed stays in the last literal, braces and all.
      const size_t close = open == std::string_view::npos ? open : text.find("}}", open);
      if (close == std::string_view::npos) {
        parts_.push_back({std::string(text), ""});
        break;
      }
      // For "<h1>{{title}}</h1>", open is 4 and close is 11: the literal is "<h1>", the name is
      // the 5 bytes from 6 on, and 13 bytes are dropped, leaving "</h1>".
      parts_.push_back({std::string(text.substr(0, open)),
                        std::string(text.substr(open + 2, close - open - 2))});
      text.remove_prefix(close + 2);
    }
  }

  // Appends the template with each slot replaced by its value, escaped; a
  // slot without a value stays empty.
  void Render(std::string& out,
              std::initializer_list<std::pair<std::string_view, std::string_view>> values) const {
    // Nothing clears out first, which lets RenderPage build the page piece by piece in one string.
    // A value whose name matches no slot is ignored without a report.
    for (const Part& p : parts_) {
      out += p.literal;
      if (p.slot.empty()) continue;
      for (const auto& [name, value] : values) {
        if (name == p.slot) {
          // The value goes straight to the output and is not parsed again, so a title that itself
          // contains "{{id}}" shows those characters and pulls in no other value.
          out += EscapeHTML(value);
          break;
        }
      }
    }
  }

 private:
  struct Part {
    std::string literal;
    std::string slot;  // "" after the last literal
  };
  std::vector<Part> parts_;
};

// The title slot appears twice, in the title element and in the heading, and one value fills both.
// This piece leaves main and the first section open; kFindingsHead closes that section and kTail
// the rest, so the pieces only nest properly in RenderPage's order.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{title}} - Strovia local preview</title>
<style>
body { margin: 0; background: #f6f7f9; color: #1f2328; font: 15px/1.5 -apple-system, BlinkMacSystemFont, "Segoe UI", Helvetica, Arial, sans-serif; }
main { max-width: 920px; margin: 0 auto; padding: 32px 20px 64px; }
.caption { margin: 0; color: #57606a; font-size: 13px; text-transform: uppercase; letter-spacing: 0.04em; }
h1 { margin: 4px 0 8px; font-size: 26px; overflow-wrap: anywhere; }
h2 { margin: 32px 0 12px; font-size: 19px; }
.meta { margin: 0 0 12px; color: #57606a; overflow-wrap: anywhere; }
.badge { display: inline-block; margin: 0; padding: 4px 10px; border-radius: 999px; background: #dafbe1; color: #116329; font-size: 13px; font-weight: 600; }
.message { background: #fff; border: 1px solid #d0d7de; border-radius: 8px; padding: 12px 16px; margin: 0 0 12px; }
.message-meta { margin: 0 0 8px; color: #57606a; font-size: 13px; }
.message pre { margin: 0; white-space: pre-wrap; overflow-wrap: anywhere; word-break: break-word; font: 13px/1.5 ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
.empty { color: #57606a; }
table { width: 100%; border-collapse: collapse; background: #fff; font-size: 14px; }
th, td { border: 1px solid #d0d7de; padding: 6px 10px; text-align: left; vertical-align: top; overflow-wrap: anywhere; }
th { background: #f0f2f4; }
</style>
</head>
<body>
<main>
<header>
<p class="caption">Strovia local share preview</p>
<h1>{{title}}</h1>
<p class="meta">Session {{id}} · {{source}}</p>
<p class="badge">Local only. No public link was created.</p>
</header>
<section>
<h2>Messages</h2>
)";

// HTML parsers drop a newline right after <pre>; the one written here keeps
// a text's own leading newline.
constexpr std::string_view kMessage = R"(<article class="message">
<p class="message-meta">#{{seq}} · {{role}} · {{created}}</p>
<pre>
{{text}}</pre>
</article>
)";

constexpr std::string_view kNoMessages =
    "<p class=\"empty\">No messages in this preview range.</p>\n";

constexpr std::string_view kFindingsHead = R"(</section>
<section>
<h2>Redaction review</h2>
<table>
<thead><tr><th>Rule</th><th>Severity</th><th>Status</th><th>Message</th></tr></thead>
<tbody>
)";

// The cells follow the column order of kFindingsHead; seq stands under "Message". A new column has
// to be added in both places and in the colspan of kNoFindings.
constexpr std::string_view kFinding =
    "<tr><td>{{rule}}</td><td>{{severity}}</td><td>{{status}}</td><td>{{seq}}</td></tr>\n";

constexpr std::string_view kNoFindings =
    "<tr><td colspan=\"4\">No redaction findings in this preview range.</td></tr>\n";

constexpr std::string_view kTail = R"(</tbody>
</table>
</section>
</main>
</body>
</html>
)";

struct Page {
  Template head{kHead};
  Template message{kMessage};
  Template finding{kFinding};
};

// Parsed when the program starts and shared by every build; never destroyed,
// so no build can outlive it.
const Page* const kPage = new Page();

}  // namespace

// Cleaning comes first, then the loop can work byte by byte: in UTF-8 the characters replaced here
// are single bytes that never occur inside a longer sequence. Both quote marks are covered too, so
// the result also fits inside a quoted attribute.
std::string EscapeHTML(std::string_view text) {
  const std::string valid = base::SanitizeUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    switch (c) {
      // Each input byte is looked at once and the output is not scanned again, so a typed "&lt;"
      // becomes "&amp;lt;" and the reader sees exactly what was typed.
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\uFFFD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Escapes but does not redact: the bundle's texts must already be redacted when they arrive here.
// Chunks and the manifest are not shown on the page.
std::string RenderPage(const Bundle& bundle) {
  const Page& page = *kPage;
  std::string out;
  page.head.Render(out, {{"title", bundle.Session.Title},
                         {"id", bundle.Session.ID},
                         {"source", bundle.Session.Source}});
  if (bundle.Messages.empty()) out += kNoMessages;
  for (const MessageView& m : bundle.Messages) {
    const std::string seq = std::to_string(m.Seq);
    page.message.Render(
        out, {{"seq", seq}, {"role", m.Role}, {"created", m.CreatedAt}, {"text", m.Text}});
  }
  out += kFindingsHead;
  if (bundle.Redactions.empty()) out += kNoFindings;
  for (const RedactionView& r : bundle.Redactions) {
    auto seq = r.Metadata.find("message_seq");
    // The conditional makes a temporary string that lives until the end of this whole statement,
    // so the view handed to Render stays valid. A finding without a sequence number gets an empty
    // cell.
    page.finding.Render(out, {{"rule", r.RuleID},
                              {"severity", r.Severity},
                              {"status", r.Status},
                              {"seq", seq == r.Metadata.end() ? "" : seq->second}});
  }
  out += kTail;
  return out;
}

}  // namespace strovia::sharepreview::internal
