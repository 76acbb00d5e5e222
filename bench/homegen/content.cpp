/*
 * Generates the synthetic text of coding sessions: prose, prompts, source code, stack traces,
 * diffs, shell commands and their output. Word, Identifier and FilePath draw from the fixed
 * tables, and the larger generators are built from them. The draws of the Content methods all come
 * from the one stream s_, so adding, removing or reordering a draw changes the text that follows
 * it. Generators that take an output string append to it and leave what it already holds. The text
 * contains quotes and newlines, so it has to go through AppendJSONEscaped before it is placed in a
 * JSON string.
 */
#include "bench/homegen/content.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

#include "bench/homegen/homegen.h"

namespace strovia::homegen {

namespace {

// Half of running text is made of these.
const char* const kFunctionWords[] = {
    "the",  "a",     "to",      "of",    "and",   "in",     "is",   "that",  "for",    "it",
    "this", "we",    "with",    "on",    "be",    "should", "when", "not",   "so",     "but",
    "can",  "now",   "then",    "if",    "from",  "at",     "as",   "after", "before", "still",
    "also", "again", "because", "which", "there", "one",    "all",  "just",  "only",   "into",
    "out",  "up",    "here",    "will",  "would", "could",  "i",    "you",   "they"};

// The working vocabulary of coding sessions, most frequent first.
const char* const kTechWords[] = {
    "file",       "test",       "function",   "fix",         "change",    "run",
    "build",      "value",      "return",     "check",       "update",    "add",
    "remove",     "code",       "config",     "output",      "input",     "result",
    "data",       "call",       "type",       "path",        "handle",    "failed",
    "works",      "case",       "line",       "new",         "old",       "version",
    "module",     "package",    "import",     "export",      "class",     "method",
    "field",      "struct",     "interface",  "server",      "client",    "request",
    "response",   "query",      "database",   "table",       "column",    "index",
    "migration",  "schema",     "cache",      "session",     "token",     "user",
    "auth",       "login",      "endpoint",   "route",       "handler",   "middleware",
    "service",    "daemon",     "worker",     "queue",       "job",       "retry",
    "timeout",    "deadline",   "context",    "cancel",      "thread",    "mutex",
    "lock",       "race",       "channel",    "buffer",      "stream",    "reader",
    "writer",     "parser",     "lexer",      "token",       "offset",    "length",
    "size",       "limit",      "batch",      "chunk",       "page",      "cursor",
    "iterator",   "loop",       "branch",     "merge",       "rebase",    "commit",
    "diff",       "patch",      "review",     "lint",        "format",    "compile",
    "link",       "dependency", "upgrade",    "release",     "deploy",    "docker",
    "container",  "image",      "volume",     "network",     "socket",    "port",
    "host",       "dns",        "tls",        "certificate", "key",       "secret",
    "env",        "variable",   "flag",       "option",      "argument",  "parameter",
    "default",    "null",       "undefined",  "empty",       "missing",   "invalid",
    "unexpected", "warning",    "panic",      "crash",       "exception", "stack",
    "trace",      "log",        "debug",      "metric",      "benchmark", "profile",
    "memory",     "allocation", "leak",       "performance", "latency",   "throughput",
    "snapshot",   "fixture",    "mock",       "stub",        "assert",    "expect",
    "coverage",   "flaky",      "regression", "bug",         "issue",     "ticket",
    "scenario",   "refactor",   "rename",     "extract",     "inline",    "helper",
    "util",       "wrapper",    "adapter",    "factory",     "builder",   "registry",
    "plugin",     "hook",       "callback",   "promise",     "async",     "await",
    "future",     "event",      "listener",   "signal",      "state",     "store",
    "reducer",    "component",  "render",     "props",       "style",     "layout",
    "template",   "view",       "model",      "controller"};

// Word uses these as the sixteen digits of a base-16 number, so the table must keep 16 entries
// unless the arithmetic there changes too.
const char* const kSyllables[] = {"ka",  "lo",  "mi",  "ter", "sun", "dra", "vel", "po",
                                  "nex", "qui", "bar", "zen", "tor", "fi",  "gal", "ru"};

const char* const kTypeStems[] = {"Session", "Store",   "Parser", "Client", "Config",  "Request",
                                  "Handler", "Index",   "Chunk",  "Token",  "Message", "Event",
                                  "Upload",  "Archive", "Query",  "Result", "Writer",  "Reader"};
const char* const kTypeEnds[] = {"",        "Options", "Error",   "State", "Builder",
                                 "Manager", "Impl",    "Service", "Cache", "Record"};
// Kept in lower case, like kModules, because callers put these words first in camelCase names and
// use Capitalized where a capital is needed.
const char* const kVerbs[] = {"load",     "parse",  "write",  "read",  "open",  "close", "build",
                              "resolve",  "fetch",  "upload", "merge", "split", "flush", "scan",
                              "validate", "encode", "decode", "apply", "retry", "commit"};
const char* const kDirs[] = {"src", "internal", "pkg", "lib",   "app",
                             "cmd", "core",     "web", "tests", "scripts"};
const char* const kModules[] = {"store",  "parser", "sync",     "api", "auth",   "search",
                                "daemon", "upload", "importer", "cli", "config", "cache"};
// The dot is part of each entry, so FilePath adds none.
const char* const kExtensions[] = {".go",  ".ts", ".py", ".rs",   ".tsx",
                                   ".cpp", ".h",  ".md", ".json", ".yaml"};

// Changes only an ASCII lower-case first letter; an empty string or any other first character
// comes back as it was.
std::string Capitalized(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

// Derives a new seed from a seed and two numbers. The two multipliers differ so that swapping a
// and b, as in (1, 2) and (2, 1), leads to a different stream. The products wrap modulo 2^64,
// which is well defined for unsigned values.
uint64_t Mix(uint64_t seed, uint64_t a, uint64_t b) {
  Stream s(seed ^ (a * 0x9e3779b97f4a7c15ull) ^ (b * 0xc2b2ae3d27d4eb4full));
  // The first output is thrown away and the second one returned.
  s.Next();
  return s.Next();
}

// Appends the text escaped for the inside of a JSON string; the surrounding quotes are the
// caller's job.
void AppendJSONEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, pass the test
    // for control characters and be escaped one by one. With it, multi-byte UTF-8 such as the
    // arrow in FileListing goes through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
}

// Appends one word with no separator. A single draw picks the source: 2.4% the common word, 39.6%
// function words, 40% technical words, 6% identifiers and 12% made-up terms.
void Content::Word(std::string& out) {
  const double p = s_.Unit();
  // Errors are what coding sessions talk about most: the word is in most
  // chunks of real histories.
  if (p < 0.024) {
    out += kCommonWord;
  } else if (p < 0.42) {
    // Zipf over the function words: the first few dominate.
    const size_t n = std::size(kFunctionWords);
    // Raising the draw to a power above 1 pushes it towards the front of the table. A draw of 0.5
    // becomes about 0.218, times 49 words gives index 10, so half of the picks fall on the first
    // 11 words. The modulus keeps the index in range should the product round up to n.
    out += kFunctionWords[static_cast<size_t>(std::pow(s_.Unit(), 2.2) * n) % n];
  } else if (p < 0.82) {
    const size_t n = std::size(kTechWords);
    // The smaller exponent flattens the curve: a draw of 0.5 gives index 56 of 196. The order of
    // the table therefore sets how frequent each word is.
    out += kTechWords[static_cast<size_t>(std::pow(s_.Unit(), 1.8) * n) % n];
  } else if (p < 0.88) {
    out += Identifier();
  } else {
    // A long tail of made-up terms, rank r with probability about 1/r.
    auto r = static_cast<uint64_t>(std::exp(s_.Unit() * std::log(60000.0)));
    // Spells r in base 16 with syllables as digits, lowest digit first. A draw of 0.5 gives r =
    // 244, digits 4 and 15, which is "sunru". Because r is at least 1 and stays below 65536, a
    // term has one to four syllables.
    do {
      out += kSyllables[r % 16];
      r /= 16;
    } while (r > 0);
  }
}

// Returns one of four naming shapes, for example loadSessionOptions, SessionOptions,
// load_Store_parser or store.loadParser.
std::string Content::Identifier() {
  switch (s_.Below(4)) {
    case 0:
      return std::string(s_.Pick(kVerbs)) + s_.Pick(kTypeStems) + s_.Pick(kTypeEnds);
    case 1:
      return std::string(s_.Pick(kTypeStems)) + s_.Pick(kTypeEnds);
    case 2:
      return std::string(s_.Pick(kVerbs)) + "_" + Capitalized(s_.Pick(kModules)) + "_" +
             s_.Pick(kModules);
    default:
      return std::string(s_.Pick(kModules)) + "." + s_.Pick(kVerbs) +
             Capitalized(s_.Pick(kModules));
  }
}

// Builds a relative path with at least two directories, such as src/store/api/load_cache.go.
// Callers that need an absolute path put their own prefix in front. The extension is drawn
// independently of the directories and of any language in the surrounding text.
std::string Content::FilePath() {
  std::string p = s_.Pick(kDirs);
  p += "/";
  p += s_.Pick(kModules);
  if (s_.Chance(0.5)) {
    p += "/";
    p += s_.Pick(kModules);
  }
  p += "/";
  p += s_.Pick(kVerbs);
  if (s_.Chance(0.4)) p += "_" + std::string(s_.Pick(kModules));
  p += s_.Pick(kExtensions);
  return p;
}

// Appends at least the given number of bytes. The size is checked only between words, so the last
// word and its separator may run past it, and the closing full stop comes on top. A size of zero
// gives just the full stop.
void Content::Prose(std::string& out, size_t bytes) {
  const size_t end = out.size() + bytes;
  bool start = true;
  while (out.size() < end) {
    // Remembers where the new word begins, so that the first letter of a sentence can be
    // capitalized in place.
    const size_t before = out.size();
    Word(out);
    if (start && out.size() > before && out[before] >= 'a' && out[before] <= 'z') {
      out[before] = static_cast<char>(out[before] - 'a' + 'A');
    }
    start = false;
    // One draw out of 100 decides what follows the word: 7 end the sentence, 1 ends the paragraph,
    // 3 add a comma, 1 inserts an identifier in backquotes, 1 inserts a path, and the other 87 add
    // a plain space.
    const size_t r = s_.Below(100);
    if (r < 7) {
      out += ". ";
      start = true;
    } else if (r < 8) {
      out += ".\n\n";
      start = true;
    } else if (r < 11) {
      out += ", ";
    } else if (r < 12) {
      out += " `" + Identifier() + "` ";
    } else if (r < 13) {
      out += " " + FilePath() + " ";
    } else {
      out += ' ';
    }
  }
  out += '.';
}

// Builds a user request from an opener, a path and some prose, sometimes followed by a stack
// trace.
void Content::Prompt(std::string& out) {
  static const char* const kOpeners[] = {"Can you fix the failing test in ",
                                         "Please look at ",
                                         "Why does this error happen in ",
                                         "Refactor ",
                                         "Add a benchmark for ",
                                         "The build is broken after the change to ",
                                         "What did we decide about the retry policy in ",
                                         "Continue with ",
                                         "Review ",
                                         "Make the migration in "};
  out += s_.Pick(kOpeners);
  out += FilePath();
  out += "? ";
  Prose(out, static_cast<size_t>(s_.Between(40, 400)));
  if (s_.Chance(0.12)) {
    out += "\n\nI get this:\n\n";
    StackTrace(out);
  }
  // The one place in these generators that writes kRareWord. About one prompt in 3,000 gets it, so
  // 30,000 prompts would hold around ten. Adding the word to a table above would make it common
  // and spoil the rare-word searches that rely on it.
  if (s_.Chance(1.0 / 3000)) {
    out += " The ";
    out += kRareWord;
    out += " fixture is involved too.";
  }
}

// Appends one function in a randomly chosen language. The lines argument counts body statements,
// not lines of text: a statement can take up to four lines, as the Rust match does. With zero,
// only the signature and the closing part are written.
void Content::Code(std::string& out, size_t lines) {
  // These names are picked once, before the language is chosen, so that the body refers to the
  // same parameter and type as the signature.
  const std::string fn = Identifier(), a = std::string(s_.Pick(kVerbs)), b = s_.Pick(kModules),
                    t = std::string(s_.Pick(kTypeStems)) + s_.Pick(kTypeEnds);
  switch (s_.Below(4)) {
    case 0:  // Go
      // With a = load, b = store and t = SessionOptions this reads func LoadSessionOptions(ctx
      // context.Context, store *SessionOptions) error. Doubled braces print as single ones, here
      // and in the formats below.
      out +=
          fmt::format("func {}(ctx context.Context, {} *{}) error {{\n", Capitalized(a) + t, b, t);
      for (size_t i = 0; i < lines; ++i) {
        switch (s_.Below(5)) {
          case 0:
            out += fmt::format("\t{}, err := {}.{}(ctx)\n", b, b, Capitalized(s_.Pick(kVerbs)));
            break;
          case 1:
            out +=
                fmt::format("\tif err != nil {{\n\t\treturn fmt.Errorf(\"{} {}: %w\", err)\n\t}}\n",
                            s_.Pick(kVerbs), s_.Pick(kModules));
            break;
          case 2:
            out +=
                fmt::format("\tfor _, item := range {}.{}s {{\n\t\ttotal += len(item.{})\n\t}}\n",
                            b, Capitalized(s_.Pick(kModules)), Capitalized(s_.Pick(kModules)));
            break;
          case 3:
            out += fmt::format("\t// {}\n", Identifier());
            break;
          default:
            out += fmt::format("\t{}.{} = {}\n", b, Capitalized(s_.Pick(kModules)),
                               s_.Between(0, 4096));
            break;
        }
      }
      out += "\treturn nil\n}\n";
      break;
    case 1:  // Python
      out += fmt::format("def {}_{}({}, path):\n", a, b, b);
      for (size_t i = 0; i < lines; ++i) {
        switch (s_.Below(4)) {
          case 0:
            out += fmt::format("    with open(path) as f:\n        data = json.load(f)\n");
            break;
          case 1:
            out += fmt::format("    if not {}.{}:\n        raise ValueError(\"{} {}\")\n", b,
                               s_.Pick(kVerbs), s_.Pick(kModules), s_.Pick(kVerbs));
            break;
          case 2:
            out += fmt::format("    {} = [x for x in {} if x.{}]\n", s_.Pick(kModules), b,
                               s_.Pick(kVerbs));
            break;
          default:
            out += fmt::format("    logger.info(\"{} %s\", {})\n", Identifier(), b);
            break;
        }
      }
      out += fmt::format("    return {}\n", b);
      break;
    case 2:  // TypeScript
      out += fmt::format("export async function {}{}({}: {}): Promise<{}> {{\n", a, Capitalized(b),
                         b, t, t);
      for (size_t i = 0; i < lines; ++i) {
        switch (s_.Below(4)) {
          case 0:
            out += fmt::format("  const {} = await {}.{}({});\n", s_.Pick(kModules), b,
                               s_.Pick(kVerbs), b);
            break;
          case 1:
            // Of the three opening braces, the first two print one literal brace and the third
            // starts the placeholder. With b = store the result is ${store} inside the template
            // string.
            out += fmt::format("  if (!{}) throw new Error(`{} ${{{}}}`);\n", b, Identifier(), b);
            break;
          case 2:
            out += fmt::format("  setState((s) => ({{ ...s, {}: {} }}));\n", s_.Pick(kModules),
                               s_.Between(0, 99));
            break;
          default:
            out += fmt::format("  // TODO: {}\n", Identifier());
            break;
        }
      }
      out += fmt::format("  return {};\n}}\n", b);
      break;
    default:  // Rust
      out += fmt::format("pub fn {}_{}(&self, {}: &{}) -> Result<{}, Error> {{\n", a, b, b, t, t);
      for (size_t i = 0; i < lines; ++i) {
        switch (s_.Below(4)) {
          case 0:
            out += fmt::format("    let {} = self.{}.{}({})?;\n", s_.Pick(kModules), b,
                               s_.Pick(kVerbs), b);
            break;
          case 1:
            out += fmt::format(
                "    match {} {{\n        Some(v) => v.{}(),\n        None => return "
                "Err(Error::Missing),\n    }};\n",
                b, s_.Pick(kVerbs));
            break;
          case 2:
            // The doubled pair prints as an empty {} for the Rust macro to fill, while the single
            // pair before it takes the identifier.
            out += fmt::format("    debug!(\"{} {{}}\", {});\n", Identifier(), b);
            break;
          default:
            out += fmt::format("    {}.push({});\n", s_.Pick(kModules), s_.Between(0, 1000));
            break;
        }
      }
      out += fmt::format("    Ok({}.clone())\n}}\n", b);
      break;
  }
}

// Appends a trace in the style of Python, Go, Rust, JavaScript or Java, ending in a newline so
// that callers can go on writing directly after it.
void Content::StackTrace(std::string& out) {
  const size_t frames = static_cast<size_t>(s_.Between(3, 12));
  switch (s_.Below(5)) {
    case 0:
      out += "Traceback (most recent call last):\n";
      for (size_t i = 0; i < frames; ++i) {
        out += fmt::format("  File \"/home/dev/app/{}\", line {}, in {}_{}\n    {}.{}({})\n",
                           FilePath(), s_.Between(1, 900), s_.Pick(kVerbs), s_.Pick(kModules),
                           s_.Pick(kModules), s_.Pick(kVerbs), s_.Pick(kModules));
      }
      // Python prints the exception after the frames, so this line follows the loop, whereas the
      // other styles put their message first.
      out += fmt::format("{}Error: {} {} failed\n", s_.Pick(kTypeStems), s_.Pick(kVerbs),
                         s_.Pick(kModules));
      break;
    case 1:
      out += fmt::format(
          "panic: runtime error: index out of range [{}] with length {}\n\n"
          "goroutine {} [running]:\n",
          s_.Between(1, 64), s_.Between(0, 64), s_.Between(1, 300));
      for (size_t i = 0; i < frames; ++i) {
        // The masks limit the printed hex values to six, four and three digits.
        out += fmt::format("main.{}{}(0x{:x}, 0x{:x})\n\t/home/dev/app/{}:{} +0x{:x}\n",
                           s_.Pick(kVerbs), s_.Pick(kTypeStems), s_.Next() & 0xffffff,
                           s_.Next() & 0xffff, FilePath(), s_.Between(1, 900), s_.Next() & 0xfff);
      }
      out += "exit status 2\n";
      break;
    case 2:
      out += fmt::format(
          "thread 'main' panicked at {}:{}:{}:\ncalled `Result::unwrap()` on an "
          "`Err` value: {}Error {{ kind: {} }}\nstack backtrace:\n",
          FilePath(), s_.Between(1, 900), s_.Between(1, 80), s_.Pick(kTypeStems),
          Capitalized(s_.Pick(kVerbs)));
      for (size_t i = 0; i < frames; ++i) {
        out += fmt::format("  {}: {}::{}::{}\n             at ./{}:{}:{}\n", i, s_.Pick(kModules),
                           s_.Pick(kModules), s_.Pick(kVerbs), FilePath(), s_.Between(1, 900),
                           s_.Between(1, 80));
      }
      break;
    case 3:
      out += fmt::format("TypeError: Cannot read properties of undefined (reading '{}')\n",
                         s_.Pick(kModules));
      for (size_t i = 0; i < frames; ++i) {
        out += fmt::format("    at {}.{} (/home/dev/web/{}:{}:{})\n", s_.Pick(kTypeStems),
                           s_.Pick(kVerbs), FilePath(), s_.Between(1, 900), s_.Between(1, 80));
      }
      break;
    default:
      out += fmt::format("Exception in thread \"main\" java.lang.IllegalStateException: {} {}\n",
                         s_.Pick(kVerbs), s_.Pick(kModules));
      for (size_t i = 0; i < frames; ++i) {
        // Picked once per frame because Java names the source file after the class, as in
        // Parser.load(Parser.java:12).
        const char* type = s_.Pick(kTypeStems);
        out += fmt::format("\tat com.example.{}.{}.{}({}.java:{})\n", s_.Pick(kModules), type,
                           s_.Pick(kVerbs), type, s_.Between(1, 900));
      }
      break;
  }
}

// Appends a diff of a single file, whose hunks are generated code with a marker put in front of
// each line.
void Content::Diff(std::string& out) {
  const std::string path = FilePath();
  // The numbered placeholder repeats one path in all four positions.
  out += fmt::format("diff --git a/{0} b/{0}\n--- a/{0}\n+++ b/{0}\n", path);
  const size_t hunks = static_cast<size_t>(s_.Between(1, 3));
  for (size_t h = 0; h < hunks; ++h) {
    const int64_t at = s_.Between(1, 800);
    out += fmt::format("@@ -{},7 +{},8 @@\n", at, at);
    // The code goes into a scratch string first, because each of its lines needs a marker before
    // it reaches the output.
    std::string code;
    Code(code, static_cast<size_t>(s_.Between(2, 6)));
    size_t start = 0;
    while (start < code.size()) {
      size_t nl = code.find('\n', start);
      // A last line without a newline runs to the end of the text; start then moves past the end
      // and stops the loop.
      if (nl == std::string::npos) nl = code.size();
      const size_t r = s_.Below(6);
      // About one line in six is marked removed and one in six added; the rest are context.
      out += r == 0 ? '-' : r == 1 ? '+' : ' ';
      out.append(code, start, nl - start);
      out += '\n';
      start = nl + 1;
    }
  }
}

// CommandOutput recognizes these commands by how they begin, or by the whole text for the two
// build commands. A changed or new command needs a matching branch there, or it gets a file
// listing as its output.
std::string Content::Command() {
  switch (s_.Below(10)) {
    case 0:
      return fmt::format("go test ./internal/{}/...", s_.Pick(kModules));
    case 1:
      return fmt::format("cargo test -p {}", s_.Pick(kModules));
    case 2:
      return fmt::format("pytest -x tests/test_{}.py", s_.Pick(kModules));
    case 3:
      return "npm run build";
    case 4:
      return "git status";
    case 5:
      return "git diff --stat";
    case 6:
      return fmt::format("rg -n \"{}\" {}", Identifier(), s_.Pick(kDirs));
    case 7:
      return fmt::format("ls -la {}/{}", s_.Pick(kDirs), s_.Pick(kModules));
    case 8:
      return "make -j8";
    default:
      return fmt::format("cat {}", FilePath());
  }
}

// Appends output that fits the command. The size is a target: the loops check it before each
// record, so the last record and any summary line go beyond it.
void Content::CommandOutput(std::string& out, std::string_view command, size_t bytes) {
  const size_t end = out.size() + bytes;
  if (command.starts_with("go test") || command.starts_with("cargo test") ||
      command.starts_with("pytest")) {
    // Drawn once for the whole run, so that failures appear only in runs whose closing summary
    // reports one.
    const bool failing = s_.Chance(0.45);
    while (out.size() < end) {
      const std::string name = Capitalized(s_.Pick(kVerbs)) + s_.Pick(kTypeStems);
      if (failing && s_.Chance(0.15)) {
        out += fmt::format("--- FAIL: Test{} ({:.2f}s)\n    {}:{}: expected {} got {}\n", name,
                           s_.Unit(), FilePath(), s_.Between(1, 900), s_.Between(0, 99),
                           s_.Between(0, 99));
        // A trace adds many lines at once, so a failing run can exceed the target by more than a
        // passing one.
        if (s_.Chance(0.3)) StackTrace(out);
      } else {
        out += fmt::format("=== RUN   Test{}\n--- PASS: Test{} ({:.2f}s)\n", name, name, s_.Unit());
      }
    }
    out +=
        failing ? fmt::format("FAIL\nerror: test failed, {} errors\n", s_.Between(1, 9)) : "ok\n";
    return;
  }
  if (command == "npm run build" || command == "make -j8") {
    const bool broken = s_.Chance(0.5);
    // The percentage climbs by 3 and wraps below 100, so 99 is followed by 2; only the size ends
    // the loop.
    for (int64_t pct = 0; out.size() < end; pct = (pct + 3) % 100) {
      out += fmt::format("[{:3}%] Building CXX object {}.o\n", pct, FilePath());
      if (broken && s_.Chance(0.1)) {
        out += fmt::format("{}:{}:{}: error: no member named '{}' in '{}'\n", FilePath(),
                           s_.Between(1, 900), s_.Between(1, 80), s_.Pick(kVerbs),
                           s_.Pick(kTypeStems));
      } else if (s_.Chance(0.05)) {
        out += fmt::format("{}:{}: warning: unused variable '{}'\n", FilePath(), s_.Between(1, 900),
                           s_.Pick(kModules));
      }
    }
    if (broken) out += "make: *** [all] Error 2\n";
    return;
  }
  if (command.starts_with("rg ")) {
    while (out.size() < end) {
      out += fmt::format("{}:{}:", FilePath(), s_.Between(1, 900));
      // With zero statements this writes just the frame of a function, so each match prefix is
      // followed by a few short lines of code.
      Code(out, 0);
    }
    return;
  }
  // Serves both git commands; status and diff --stat get the same list of files with change bars.
  if (command.starts_with("git")) {
    while (out.size() < end) {
      out += fmt::format(" {} | {} {}\n", FilePath(), s_.Between(1, 80),
                         std::string(static_cast<size_t>(s_.Between(1, 30)), '+'));
    }
    return;
  }
  if (command.starts_with("ls")) {
    while (out.size() < end) {
      out += fmt::format("-rw-r--r--  1 dev  staff  {:6} Feb {:2} 10:{:02} {}\n",
                         s_.Between(10, 90000), s_.Between(1, 28), s_.Between(0, 59), FilePath());
    }
    return;
  }
  // Reached by cat and by any command not matched above. A listed line is taken as 40 bytes: 10
  // for the number, arrow and newline, and 30 for code. Adding one guarantees a line even for a
  // tiny size, and 2,000 bytes gives 51 lines.
  FileListing(out, bytes / 40 + 1);
}

// Appends up to the given number of numbered lines. Enough functions are generated to allow 30
// bytes per line, and the listing stops at whichever ends first, the code or the line count. With
// zero lines nothing is appended.
void Content::FileListing(std::string& out, size_t lines) {
  std::string code;
  while (code.size() < lines * 30) Code(code, static_cast<size_t>(s_.Between(3, 12)));
  size_t start = 0;
  for (size_t n = 1; start < code.size() && n <= lines; ++n) {
    size_t nl = code.find('\n', start);
    if (nl == std::string::npos) nl = code.size();
    // The number is right-aligned in six columns. The arrow takes three bytes in UTF-8, which the
    // size estimate in CommandOutput counts.
    out += fmt::format("{:6}\u2192", n);
    out.append(code, start, nl - start);
    out += '\n';
    start = nl + 1;
  }
}

// Appends exactly the given number of random characters from the base64 alphabet, without padding.
// None of them needs escaping in JSON.
void Content::Opaque(std::string& out, size_t bytes) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each draw supplies eight characters of 6 bits, so 48 of its 64 bits are used. For 10 bytes
  // there are two draws, and the inner bound cuts the second one off after two characters.
  for (size_t i = 0; i < bytes; i += 8) {
    uint64_t v = s_.Next();
    for (size_t j = 0; j < 8 && i + j < bytes; ++j, v >>= 6) out += kB64[v & 63];
  }
}

}  // namespace strovia::homegen
