#include "core/redact/made_of.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/text.h"
#include "core/redact/rules.h"

namespace strovia::redact::internal {
namespace {

constexpr std::string_view kWordTable =
#include "core/redact/word_table.inc"
    ;

// Names code, its tools and its file formats use that no English word list
// holds: abbreviations, libraries, protocols.
constexpr std::string_view kCodeWords[] = {
    "acc",     "arr",     "btn",       "cnt",     "com",     "conn",      "cur",     "dict",
    "enc",     "evt",     "hdr",       "img",     "inst",    "lst",       "mgr",     "mod",
    "mozilla", "nxt",     "opts",      "org",     "pkt",     "reg",       "ret",     "sess",
    "srv",     "svc",     "tmpl",      "abs",     "acl",     "addr",      "admin",   "ajax",
    "alloc",   "amd",     "api",       "apis",    "app",     "apps",      "arg",     "argc",
    "args",    "argv",    "arm",       "async",   "atob",    "attr",      "attrs",   "auth",
    "aws",     "azure",   "babel",     "bash",    "bcrypt",  "bool",      "boto",    "btoa",
    "buf",     "bytes",   "cdn",       "cert",    "certs",   "cfg",       "chmod",   "chown",
    "cli",     "cls",     "cmake",     "cmd",     "cmp",     "config",    "configs", "const",
    "cookie",  "cpp",     "cpu",       "cpython", "creds",   "crypto",    "css",     "csv",
    "ctl",     "ctx",     "curl",      "cxx",     "daemon",  "dbus",      "decl",    "def",
    "del",     "deps",    "dev",       "diff",    "dir",     "dirs",      "dist",    "django",
    "dll",     "dns",     "doc",       "docs",    "dom",     "dst",       "dtype",   "elem",
    "elif",    "emacs",   "enum",      "env",     "eof",     "err",       "errno",   "eslint",
    "etc",     "eval",    "exe",       "exec",    "expr",    "ext",       "fcntl",   "fmt",
    "func",    "gcc",     "getenv",    "git",     "github",  "gitlab",    "glibc",   "gnu",
    "golang",  "gpg",     "gpu",       "grep",    "grpc",    "gtk",       "gzip",    "hash",
    "hmac",    "href",    "html",      "http",    "https",   "ico",       "idx",     "impl",
    "init",    "inode",   "int",       "ints",    "ioctl",   "ipc",       "iter",    "java",
    "jpeg",    "jpg",     "jquery",    "json",    "jsx",     "jwt",       "kbd",     "kube",
    "kubectl", "kwargs",  "lang",      "ldap",    "len",     "lib",       "libc",    "libs",
    "linux",   "llvm",    "localhost", "lodash",  "malloc",  "memcpy",    "meta",    "mkdir",
    "mongo",   "msg",     "msgs",      "mutex",   "mysql",   "namespace", "nginx",   "nodejs",
    "noop",    "npm",     "npx",       "nullptr", "num",     "numpy",     "oauth",   "obj",
    "ossl",    "otp",     "param",     "params",  "pdf",     "perl",      "php",     "pid",
    "pkg",     "pkgs",    "png",       "pnpm",    "posix",   "postgres",  "pre",     "prev",
    "printf",  "proc",    "prod",      "proto",   "ptr",     "pycache",   "pytest",  "python",
    "qemu",    "readme",  "redis",     "redux",   "regex",   "repo",      "repos",   "req",
    "res",     "resp",    "rpc",       "rsa",     "rsync",   "ruby",      "runtime", "rust",
    "scipy",   "sdk",     "setup",     "sha",     "sql",     "sqlite",    "src",     "ssh",
    "ssl",     "std",     "stdin",     "stdio",   "stdlib",  "stdout",    "stderr",  "str",
    "struct",  "sudo",    "svg",       "sync",    "sys",     "systemd",   "tcp",     "tls",
    "tmp",     "toml",    "tsx",       "txt",     "typedef", "uid",       "uint",    "undef",
    "unix",    "uri",     "url",       "urls",    "usr",     "utf",       "util",    "utils",
    "uuid",    "val",     "vals",      "var",     "vars",    "vec",       "vim",     "vue",
    "wasm",    "webpack", "wget",      "wiki",    "www",     "xml",       "yaml",    "yml",
    "zlib",    "zsh",
};

// Two-letter pieces that are words of code or English. Longer pieces go
// through the word list; one letter is no word.
constexpr std::string_view kShortWords[] = {
    "ab", "ad", "ai", "am", "an", "as", "at", "be", "by", "cd", "ci", "cn", "db",  "dc", "de", "do",
    "dt", "en", "eu", "ex", "fd", "fn", "fr", "fs", "gb", "gc", "go", "gz", "he",  "hr", "id", "if",
    "in", "io", "ip", "is", "it", "js", "kb", "me", "mb", "md", "ms", "my", "net", "no", "op", "ns",
    "of", "ok", "on", "or", "os", "pm", "pr", "py", "qa", "rc", "pw", "rb", "re",  "rm", "rs", "sh",
    "sk", "so", "sq", "to", "ts", "tv", "ui", "up", "us", "vm", "we", "ws", "xs",
};

// Endings the word table leaves out of a word it also holds without them
// (make_word_table.py), longest first so that "ments" goes before "s".
constexpr std::string_view kEndings[] = {"ments", "ness", "ment", "ings", "able", "ions", "ing",
                                         "ers",   "est",  "ity",  "ion",  "es",   "ed",   "er",
                                         "ly",    "or",   "ors",  "s",    "d"};

struct Words {
  std::string letters;  // every word, end to end
  std::unordered_set<std::string_view> set;
};

const Words& TheWords() {
  static const Words* words = [] {
    auto* w = new Words();
    std::vector<std::pair<size_t, size_t>> spans;
    std::string previous;
    for (size_t i = 0; i < kWordTable.size();) {
      const size_t shared = static_cast<size_t>(kWordTable[i] - '0');
      size_t j = i + 1;
      while (j < kWordTable.size() && std::islower(static_cast<unsigned char>(kWordTable[j]))) {
        ++j;
      }
      std::string word = previous.substr(0, shared);
      word.append(kWordTable.substr(i + 1, j - i - 1));
      spans.emplace_back(w->letters.size(), word.size());
      w->letters += word;
      previous = std::move(word);
      i = j;
    }
    for (std::string_view c : kCodeWords) {
      spans.emplace_back(w->letters.size(), c.size());
      w->letters += c;
    }
    w->set.reserve(spans.size() * 2);
    const std::string_view all(w->letters);
    for (const auto& [at, n] : spans) w->set.insert(all.substr(at, n));
    return w;
  }();
  return *words;
}

// Whether the table holds `lower` as it stands.
bool InTable(std::string_view lower) { return TheWords().set.contains(lower); }

bool InList(std::string_view lower) {
  if (lower.size() < 3) {
    return std::find(std::begin(kShortWords), std::end(kShortWords), lower) !=
           std::end(kShortWords);
  }
  if (InTable(lower)) return true;
  char buffer[64];
  if (lower.size() >= sizeof(buffer)) return false;
  for (std::string_view end : kEndings) {
    if (lower.size() < end.size() + 3 || lower.substr(lower.size() - end.size()) != end) continue;
    const std::string_view base = lower.substr(0, lower.size() - end.size());
    if (InTable(base)) return true;
    // The base with the letter the ending took ("pars|ing" of "parse",
    // "copi|ed" of "copy"), or without the consonant it doubled.
    std::copy(base.begin(), base.end(), buffer);
    buffer[base.size()] = 'e';
    if (InTable(std::string_view(buffer, base.size() + 1))) return true;
    if (base.back() == 'i') {
      buffer[base.size() - 1] = 'y';
      if (InTable(std::string_view(buffer, base.size()))) return true;
    }
    if (base.size() >= 4 && base[base.size() - 1] == base[base.size() - 2] &&
        InTable(base.substr(0, base.size() - 1))) {
      return true;
    }
  }
  return false;
}

// `lower` as two to four words of three letters or more run together.
bool IsCompound(std::string_view lower) {
  const size_t n = lower.size();
  if (n < 6 || n > 28) return false;
  // parts[i]: the fewest words that make the first i letters, 0 for none.
  std::array<int, 29> parts{};
  parts[0] = 0;
  for (size_t i = 1; i <= n; ++i) parts[i] = 99;
  for (size_t end = 3; end <= n; ++end) {
    for (size_t start = 0; start + 3 <= end; ++start) {
      if (parts[start] >= 4 || parts[start] + 1 >= parts[end]) continue;
      if (InList(lower.substr(start, end - start))) parts[end] = parts[start] + 1;
    }
  }
  return parts[n] >= 2 && parts[n] <= 4;
}

bool AsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool AsciiLower(char c) { return c >= 'a' && c <= 'z'; }
bool AsciiLetter(char c) { return AsciiUpper(c) || AsciiLower(c); }
bool AsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The separators of a name's pieces.
bool PieceSeparator(char c) {
  return std::string_view("_-./:@\\~+= \t").find(c) != std::string_view::npos;
}

// Words written where a credential goes, in examples and documentation.
constexpr std::string_view kStandIns[] = {
    "password",  "passwd",     "pass",      "pwd",       "secret",       "token",
    "apikey",    "api_key",    "api-key",   "changeme",  "changeit",     "change_me",
    "change-me", "admin",      "root",      "guest",     "default",      "test",
    "example",   "sample",     "dummy",     "foobar",    "foo",          "bar",
    "baz",       "mypassword", "mysecret",  "mytoken",   "yourpassword", "yoursecret",
    "yourtoken", "passphrase", "key",       "value",     "string",       "text",
    "user",      "username",   "null",      "none",      "empty",        "redacted",
    "hidden",    "masked",     "removed",   "omitted",   "placeholder",  "todo",
    "tbd",       "xxx",        "notsecret", "secretkey", "accesstoken",  "privatekey",
};

}  // namespace

bool IsWord(std::string_view lower) { return InList(lower) || IsCompound(lower); }

bool IsPlaceholder(std::string_view value) {
  value = base::TrimSpace(value);
  if (IsPlaceholderValue(value)) return true;
  const std::string lower = base::ToLower(value);
  if (std::find(std::begin(kStandIns), std::end(kStandIns), lower) != std::end(kStandIns)) {
    return true;
  }
  // Masks: "xxxx", "****", "XXXX-XXXX", "....", "•••".
  size_t masks = 0;
  bool only = true;
  for (const char c : value) {
    if (c == 'x' || c == 'X' || c == '*' || c == '#' || c == '.') {
      ++masks;
    } else if (c != '-' && c != '_' && c != ' ') {
      only = false;
    }
  }
  if (only && masks >= 3) return true;
  if (base::HasPrefix(value, "\xe2\x80\xa2")) return true;  // "•••"
  // Templates anywhere in it: "{{ .Values.x }}", "${VAR:-x}", "%(pw)s".
  for (std::string_view t : {"{{", "${", "#{", "%s", "%(", "{0}", "<%"}) {
    if (value.find(t) != std::string_view::npos) return true;
  }
  // "YOUR_API_KEY_HERE", "your-token-here", "example-password", "<insert key>".
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && !std::isalnum(static_cast<unsigned char>(lower[i]))) ++i;
    size_t j = i;
    while (j < lower.size() && std::isalnum(static_cast<unsigned char>(lower[j]))) ++j;
    const std::string_view word = std::string_view(lower).substr(i, j - i);
    for (std::string_view p : {"your", "here", "placeholder", "redacted", "replace", "replaceme",
                               "dummy", "example", "sample", "fake", "insert", "changeme"}) {
      if (word == p) return true;
    }
    i = j;
  }
  return false;
}

namespace {

bool CountWords(std::string_view value, size_t& letters, size_t& word_letters) {
  std::string piece;
  // One letter alone ("x86", "getX", "cpython") tells nothing either way.
  auto end_piece = [&] {
    if (piece.size() >= 2) {
      letters += piece.size();
      if (IsWord(piece)) word_letters += piece.size();
    }
    piece.clear();
  };
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (AsciiLetter(c)) {
      // "dbPassword": a capital after a small letter starts a piece;
      // "HTTPServer": so does the last capital of a run before small ones.
      if (!piece.empty() && AsciiUpper(c) &&
          (AsciiLower(value[i - 1]) ||
           (AsciiUpper(value[i - 1]) && i + 1 < value.size() && AsciiLower(value[i + 1])))) {
        end_piece();
      }
      piece.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      continue;
    }
    end_piece();
    if (AsciiDigit(c) || PieceSeparator(c)) continue;
    // Any other symbol: no name, no path, no phrase.
    return false;
  }
  end_piece();
  return true;
}

}  // namespace

Makeup MadeOf(std::string_view value) {
  if (IsPlaceholder(value)) return Makeup::kPlaceholder;
  size_t letters = 0, word_letters = 0;
  if (!CountWords(value, letters, word_letters) || letters < 3) return Makeup::kRandom;
  return word_letters * 10 >= letters * 7 ? Makeup::kWords : Makeup::kRandom;
}

namespace {

// A part of a name with its hexadecimal ids ("49C5A1042AEF", "24bb648a68")
// left out: they hold digits, and they are ids, not words.
std::string WithoutHexIDs(std::string_view run) {
  std::string kept;
  size_t from = 0;
  while (from <= run.size()) {
    size_t to = from;
    while (to < run.size() && std::string_view("_-/.:").find(run[to]) == std::string_view::npos) {
      ++to;
    }
    const std::string_view part = run.substr(from, to - from);
    const bool hex =
        part.size() >= 6 &&
        std::all_of(part.begin(), part.end(),
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }) &&
        std::any_of(part.begin(), part.end(), AsciiDigit);
    if (!hex) {
      if (!kept.empty()) kept.push_back('_');
      kept.append(part);
    }
    from = to + 1;
  }
  return kept;
}

}  // namespace

bool IsNameOfWords(std::string_view run) {
  size_t letters = 0, words = 0;
  size_t segments = 0;
  for (std::string_view segment : base::Split(run, "/")) {
    if (segment.empty()) continue;
    ++segments;
    const std::string kept = WithoutHexIDs(segment);
    size_t l = 0, w = 0;
    if (!CountWords(kept, l, w)) return false;
    // A long segment of random characters is a token, whatever surrounds it.
    if (kept.size() >= 20 && l >= 3 && w * 10 < l * 6) return false;
    letters += l;
    words += w;
  }
  if (letters < 3) return false;
  // A path of several segments may hold names the list lacks.
  return words * 10 >= letters * (segments >= 2 ? 5 : 6);
}

namespace {

bool CodeNameChar(char c) { return AsciiLetter(c) || AsciiDigit(c) || c == '_' || c == '$'; }

bool IsCodeName(std::string_view name, bool first) {
  if (name.empty() || AsciiDigit(name.front())) return false;
  if (!std::all_of(name.begin(), name.end(), CodeNameChar)) return false;
  const bool digits = std::any_of(name.begin(), name.end(), AsciiDigit);
  std::string letters;
  for (const char c : name) {
    if (AsciiLetter(c)) letters.push_back(c);
  }
  if (letters.size() <= 3 && !digits) return true;
  // A name of small letters alone ("getcwd", "tokenizer") is how code
  // names things; so is one whose pieces are half words ("currToken").
  if (!digits && std::none_of(name.begin(), name.end(), AsciiUpper)) return true;
  if (!digits) {
    size_t all = 0, words = 0;
    if (CountWords(name, all, words) && words * 2 >= all) return true;
  }
  // A member named as a constant or in snake case ("env.CODEMIE_JWT_TOKEN",
  // "settings.db_host"), its digits at the ends of its pieces.
  if (!first) {
    const bool upper = std::none_of(name.begin(), name.end(), AsciiLower);
    const bool lower = std::none_of(name.begin(), name.end(), AsciiUpper);
    bool glued = false;
    for (size_t i = 1; i + 1 < name.size(); ++i) {
      glued =
          glued || (AsciiDigit(name[i]) && AsciiLetter(name[i - 1]) && AsciiLetter(name[i + 1]));
    }
    if ((upper || lower) && !glued && name.find('_') != std::string_view::npos) return true;
  }
  // Code names its variables after what they hold ("password", "token").
  if (MadeOf(name) == Makeup::kRandom) return false;
  if (!first || !digits) return true;
  // Bundlers and code number a name ("exports2", "module3"): one or two
  // digits after a word, and only before a member made of words.
  size_t k = name.size();
  while (k > 0 && AsciiDigit(name[k - 1])) --k;
  return name.size() - k <= 2 && !std::any_of(name.begin(), name.begin() + k, AsciiDigit);
}

}  // namespace

bool LooksLikeCode(std::string_view value) {
  value = base::TrimSpace(value);
  while (!value.empty() &&
         std::string_view("&*!@(").find(value.front()) != std::string_view::npos) {
    value.remove_prefix(1);
  }
  if (value.empty()) return false;
  // A call or an index; the value as a rule read it may stop inside its
  // arguments ("get_cache_token(", "config['pw'").
  const size_t open = value.find_first_of("([");
  std::string_view head = value.substr(0, open);
  // A macro's call: "env!(".
  if (open != std::string_view::npos && !head.empty() && head.back() == '!') head.remove_suffix(1);
  if (head.empty()) return false;
  std::vector<std::string_view> names;
  while (!head.empty()) {
    size_t end = 0;
    while (end < head.size() && CodeNameChar(head[end])) ++end;
    names.push_back(head.substr(0, end));
    head.remove_prefix(end);
    if (head.empty()) break;
    bool joined = false;
    for (std::string_view join : {"?.", "->", "::", "."}) {
      if (base::HasPrefix(head, join)) {
        head.remove_prefix(join.size());
        joined = true;
        break;
      }
    }
    if (!joined || head.empty()) return false;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (!IsCodeName(names[i], i == 0)) return false;
  }
  // A numbered first name ("exports2") only before a member.
  if (std::any_of(names[0].begin(), names[0].end(), AsciiDigit) &&
      (names.size() < 2 || std::any_of(names[1].begin(), names[1].end(), AsciiDigit))) {
    return false;
  }
  return true;
}

namespace {

// Words run together with digits between them ("Heron55pebble22x") are how
// people make passwords; no name or phrase of ordinary text is written so.
bool DigitsInsideLetters(std::string_view value) {
  if (!std::all_of(value.begin(), value.end(),
                   [](char c) { return AsciiLetter(c) || AsciiDigit(c); })) {
    return false;
  }
  for (size_t i = 1; i < value.size(); ++i) {
    if (!AsciiDigit(value[i]) || AsciiDigit(value[i - 1])) continue;
    if (!AsciiLetter(value[i - 1])) continue;
    size_t end = i;
    while (end < value.size() && AsciiDigit(value[end])) ++end;
    if (end < value.size() && AsciiLetter(value[end])) return true;
  }
  return false;
}

}  // namespace

bool IsCredentialStrength(std::string_view value) {
  if (base::RuneCount(value) < 8) return false;
  if (value.find_first_of(" \t\r\n") != std::string_view::npos && !IsGroupedAppPassword(value)) {
    return false;
  }
  const Makeup makeup = MadeOf(value);
  if (makeup == Makeup::kPlaceholder || LooksLikeCode(value)) return false;
  if (makeup == Makeup::kWords && !DigitsInsideLetters(value)) return false;
  // Code and markup ("static_cast<X5&&>(x5)", "application/x-info"): words
  // between brackets, quotes and operators.
  if (value.find_first_of("()[]{}<>;") != std::string_view::npos) {
    std::string letters(value);
    for (char& c : letters) {
      if (!AsciiLetter(c) && !AsciiDigit(c)) c = ' ';
    }
    if (MadeOf(letters) == Makeup::kWords) return false;
  }
  bool upper = false, lower = false, digit = false, symbol = false;
  for (const char c : value) {
    upper = upper || AsciiUpper(c);
    lower = lower || AsciiLower(c);
    digit = digit || AsciiDigit(c);
    symbol = symbol || (!AsciiLetter(c) && !AsciiDigit(c));
  }
  const int classes = upper + lower + digit + symbol;
  if (IsGroupedAppPassword(value)) return true;
  // One class alone ("20240101", "abcdefgh") is a number or a word the list
  // lacks, unless long; and a few characters repeated are no secret.
  if (classes < 2 && value.size() < 20) return false;
  return ShannonEntropy(value) >= 2.5;
}

}  // namespace strovia::redact::internal
