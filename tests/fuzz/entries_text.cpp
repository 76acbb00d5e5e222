// Entries of the readers of small texts: JSON and JSON lines, URLs,
// durations and times, command-line flags, the secret scanner, the risk
// classifier and the setup bundle.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "core/base/files.h"
#include "core/base/flags.h"
#include "core/base/http/url.h"
#include "core/base/json/value.h"
#include "core/base/json/writer.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/parsers/parser.h"
#include "core/redact/redact.h"
#include "core/risk/risk.h"
#include "core/setupbackup/bundle.h"
#include "tests/fuzz/fuzz_entries.h"
#include "tests/fuzz/scratch.h"

namespace strovia::fuzz {

namespace {

// A property the code promises broke: as much a finding as a crash.
void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// Reads every value the way callers do: numbers in each width, strings, and
// lookups by key with and without regard to case.
void Visit(json::Value v) {
  switch (v.kind()) {
    case json::Kind::kNumber:
      (void)v.AsInt64();
      (void)v.AsUint64();
      (void)v.AsDouble();
      (void)v.AsIntegral();
      break;
    case json::Kind::kString:
      (void)v.String().size();
      break;
    case json::Kind::kArray:
      for (json::Value e : v.elements()) Visit(e);
      break;
    case json::Kind::kObject:
      (void)v.FindFold("type");
      for (json::Member m : v.members()) {
        (void)v.Find(m.key);
        Visit(m.value);
      }
      break;
    default:
      (void)v.AsBool();
  }
  Check(v.RawText().size() == v.end_offset() - v.begin_offset(), "raw text spans its offsets");
}

class NullBuffer final : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

}  // namespace

void FuzzJSON(std::string_view input) {
  auto doc = json::Parse(input);
  Check(json::Validate(input).has_value() == doc.has_value(), "Validate agrees with Parse");
  if (!doc) return;
  Visit(doc->root());
  // What the reader accepts, the writer writes, and that reads again.
  auto compact = json::Compact(input);
  Check(compact.has_value(), "Compact accepts what Parse accepts");
  Check(json::Parse(*compact).has_value(), "Compact's output parses");
}

void FuzzJSONL(std::string_view input) {
  const std::string dir = FreshDir("jsonl");
  const std::string path = base::filepath::Join(dir, "records.jsonl");
  if (!base::WriteFile(path, input)) std::abort();
  auto visit = [](json::Value record, int64_t) {
    Visit(record);
    return base::Ok();
  };
  const int64_t size = static_cast<int64_t>(input.size());
  auto whole = parsers::ForEachJSONLRecord(path, "auto", 0, visit);
  if (whole) Check(whole->Offset <= size, "offset within the file");
  // A resumed read, and one with a small line bound.
  auto resumed = parsers::ForEachJSONLRecord(path, "auto", size / 2, visit);
  if (resumed)
    Check(resumed->Offset <= std::max<int64_t>(size, size / 2), "resumed offset within the file");
  (void)parsers::ForEachJSONLRecord(path, "auto", 0, 64, visit);
}

void FuzzURL(std::string_view input) {
  if (auto u = http::ParseURL(input)) {
    (void)u->Hostname();
    (void)http::ValidControlEndpoint(*u);
    (void)http::ValidSignedURL(*u);
  }
  (void)http::HostWithoutPort(input);
  (void)http::SplitHostPort(input);
  (void)http::ParsePort(input);
  (void)http::IsIPv6Literal(input);
  (void)http::IsLoopbackIP(input);
  (void)http::IsControlLoopbackHost(input);
  (void)http::IsSignedURLLoopbackHost(input);
  (void)http::IsAccountLoopbackHost(input);
  (void)http::IsLocalAPILoopbackHost(input);
}

void FuzzDuration(std::string_view input) {
  if (auto d = base::ParseDuration(input)) {
    // Durations print as they parse.
    auto again = base::ParseDuration(base::FormatDuration(*d));
    Check(again.has_value() && *again == *d, "FormatDuration reads back");
  }
  if (auto t = base::ParseRFC3339(input)) {
    (void)base::FormatRFC3339Nano(*t);
    (void)base::FormatRFC3339(*t);
    (void)base::EncodeArchiveTime(*t);
  }
  (void)base::DecodeArchiveTime(input);
  (void)parsers::ParseTimestamp(input);
}

void FuzzFlags(std::string_view input) {
  // Arguments separated by NUL bytes, as the process receives them.
  std::vector<std::string> args;
  for (size_t at = 0; at <= input.size();) {
    const size_t end = std::min(input.find('\0', at), input.size());
    args.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }
  NullBuffer sink;
  std::ostream out(&sink);
  base::FlagSet fs("fuzz", &out);
  std::string dir;
  int64_t limit = 0;
  bool force = false;
  base::Duration every = 0;
  fs.StringVar(&dir, "data-dir", "", "archive `directory`");
  fs.IntVar(&limit, "limit", 100, "at most this many");
  fs.BoolVar(&force, "force", false, "redo everything");
  fs.DurationVar(&every, "interval", 0, "how often");
  if (fs.Parse(args)) Check(fs.NArg() <= args.size(), "positional arguments come from the input");
}

// A copy of an ASCII text in which characters are written the ways pasted
// text arrives: fullwidth, as Cyrillic or Greek look-alikes, as mathematical
// letters, followed by a zero-width space or a combining mark, with
// typographic quotes and dashes. `start[i]` and `end[i]` bound what the
// copy wrote for text[i] (without what it inserted after it).
struct LookAlikeCopy {
  std::string text;
  std::vector<size_t> start, end;
};

char32_t LookAlikeOf(char c) {
  static constexpr std::pair<char, char32_t> kLookAlikes[] = {
      {'a', 0x0430}, {'c', 0x0441}, {'e', 0x0435}, {'o', 0x043E}, {'p', 0x0440}, {'x', 0x0445},
      {'y', 0x0443}, {'s', 0x0455}, {'i', 0x0456}, {'j', 0x0458}, {'A', 0x0391}, {'B', 0x0412},
      {'C', 0x0421}, {'E', 0x0395}, {'H', 0x041D}, {'K', 0x039A}, {'M', 0x041C}, {'O', 0x039F},
      {'P', 0x0420}, {'T', 0x03A4}, {'X', 0x0425}, {'Y', 0x0423}, {'I', 0x0406}, {'S', 0x0405},
      {'J', 0x0408}, {'N', 0x039D}, {'Z', 0x0396}, {'v', 0x03BD}};
  for (const auto& [ascii, look] : kLookAlikes) {
    if (ascii == c) return look;
  }
  return 0;
}

LookAlikeCopy MakeLookAlikeCopy(std::string_view ascii) {
  uint32_t h = 2166136261u;
  for (const char c : ascii) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  LookAlikeCopy out;
  for (size_t i = 0; i < ascii.size(); ++i) {
    const char c = ascii[i];
    h = h * 1103515245u + 12345u;
    const uint32_t choice = (h >> 16) % 10;
    out.start.push_back(out.text.size());
    const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    char32_t with = 0;
    if (choice == 3 && c > 0x20 && c < 0x7F) {
      with = 0xFF01 + static_cast<char32_t>(c - 0x21);
    } else if (choice == 4) {
      with = LookAlikeOf(c);
    } else if (choice == 5 && (letter || digit)) {
      with = c >= 'a' && c <= 'z'   ? 0x1D41A + static_cast<char32_t>(c - 'a')
             : c >= 'A' && c <= 'Z' ? 0x1D400 + static_cast<char32_t>(c - 'A')
                                    : 0x1D7CE + static_cast<char32_t>(c - '0');
    } else if (choice == 8 && c == '"') {
      with = 0x201C;
    } else if (choice == 8 && c == '-') {
      with = 0x2010;
    } else if (choice == 8 && c == ' ') {
      with = 0x3164;
    }
    if (with != 0) {
      base::AppendRune(out.text, with);
    } else {
      out.text.push_back(c);
    }
    out.end.push_back(out.text.size());
    if (choice == 6) base::AppendRune(out.text, 0x200B);
    if (choice == 7 && letter) base::AppendRune(out.text, 0x0301);
  }
  return out;
}

void FuzzSecretScanner(std::string_view input) {
  // Findings are mapped back from the text as the rules read it (decoded,
  // look-alike characters replaced, invisible ones skipped): they must
  // still cut the original between characters.
  // Where characters start, read as the scanner reads them: a byte that
  // is no part of a valid UTF-8 sequence is a character of its own.
  std::vector<bool> boundary(input.size() + 1, false);
  for (size_t at = 0; at < input.size();) {
    boundary[at] = true;
    at += static_cast<size_t>(std::max(1, base::DecodeRune(input, at).width));
  }
  boundary[input.size()] = true;
  auto strict = redact::NewScannerForLevel("strict");
  Check(strict.has_value(), "the strict level exists");
  for (const redact::Scanner* scanner :
       {&redact::StandardScanner(), static_cast<const redact::Scanner*>(nullptr),
        static_cast<const redact::Scanner*>(&*strict)}) {
    std::vector<redact::Finding> found = redact::Scan(scanner, input);
    int64_t last_end = 0;
    for (const redact::Finding& f : found) {
      Check(f.Span.Start >= last_end && f.Span.Start < f.Span.End &&
                f.Span.End <= static_cast<int64_t>(input.size()),
            "findings are sorted, disjoint, not empty and inside the text");
      Check(f.Span.Start >= 0 && boundary[static_cast<size_t>(f.Span.Start)] &&
                boundary[static_cast<size_t>(
                    std::min<int64_t>(f.Span.End, static_cast<int64_t>(input.size())))],
            "findings start and end between characters");
      last_end = f.Span.End;
    }
    // What a reader is shown holds nothing the scanner would take: every
    // secret lies under a marker, and none appears in the redacted text,
    // whatever bytes and escapes the text holds.
    const std::string shown = redact::Redact(input, found);
    Check(redact::Scan(scanner, shown).empty(), "the redacted text scans clean");
  }

  // A copy written with look-alikes finds at least what the text finds
  // read in ASCII. Only for texts that folding leaves as they are (ASCII
  // with no escapes to decode), so that the copy folds back to the text.
  const bool plain = std::all_of(input.begin(), input.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && u != '\\' && u != '%' && u != '&' && u != 0x1b;
  });
  if (!plain) return;
  const LookAlikeCopy copy = MakeLookAlikeCopy(input);
  const std::vector<redact::Finding> in_copy = redact::StandardScanner().Scan(copy.text);
  for (const redact::Finding& f : redact::StandardScanner().Scan(input)) {
    const size_t from = copy.start[static_cast<size_t>(f.Span.Start)];
    const size_t to = copy.end[static_cast<size_t>(f.Span.End - 1)];
    bool covered = false;
    for (const redact::Finding& g : in_copy) {
      covered = covered || (g.Span.Start <= static_cast<int64_t>(from) &&
                            g.Span.End >= static_cast<int64_t>(to));
    }
    Check(covered, "a look-alike copy finds what the text finds");
  }
}

void FuzzRiskClassifier(std::string_view input) { (void)risk::ClassifyCommand(input); }

void FuzzSetupBundle(std::string_view input) {
  auto bundle = setupbackup::Decode(input);
  if (!bundle) return;
  // What decodes was validated, so it encodes and describes.
  Check(setupbackup::Encode(*bundle).has_value(), "a decoded bundle encodes");
  (void)setupbackup::Describe(*bundle);
}

}  // namespace strovia::fuzz
