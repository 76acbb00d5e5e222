/*
 * Turns the text of a unit file into the argument vector and environment that its [Service]
 * section gives the program. ReadUnit joins continued lines, collects the directive values, and
 * only then splits, resolves and expands them, so an Environment= line placed after ExecStart=
 * still counts. Words pass through three stages in a fixed order: quotes and escapes, then "%"
 * specifiers, then "$" references. Nothing here stops at bad input: each stage appends a message
 * to one shared list of problems and carries on with a fallback text.
 */
#include "tests/fakes/systemctl/unit_reader.h"

#include <cctype>
#include <optional>

namespace strovia::fakes {

namespace {

// Self-contained (no project library): the fake's executable is built
// without the sanitizers, so that each of its many calls starts fast.

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a view into s, so the result lives only as long as the text behind it. A string of
// blanks alone becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Gives at least one line, and a final newline adds an empty one: "a\nb\n" becomes "a", "b" and
// "". ReadUnit skips empty lines, so the extra one has no effect.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = s.find('\n', start);
    lines.push_back(
        s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return lines;
    start = nl + 1;
  }
}

// Runs of blanks count as one separator and yield no empty fields, so an empty or blank text gives
// an empty vector.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Writes one code point in one to four bytes. U+20AC, for example, takes the three-byte branch and
// becomes E2 82 AC. unescapeOne has already refused anything above 0x10FFFF, so four bytes are
// enough.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One C escape after a backslash at s[i] (s[i] is the character after the
// backslash). Returns the bytes it stands for and how many input bytes it
// used, or nullopt for an escape systemd does not know.
std::optional<std::pair<std::string, size_t>> unescapeOne(std::string_view s, size_t i) {
  // The caller must make sure that i is inside s; SplitSystemdWords deals with a trailing
  // backslash before it calls here.
  const char c = s[i];
  switch (c) {
    case 'a':
      return std::pair<std::string, size_t>{"\a", 1};
    case 'b':
      return std::pair<std::string, size_t>{"\b", 1};
    case 'f':
      return std::pair<std::string, size_t>{"\f", 1};
    case 'n':
      return std::pair<std::string, size_t>{"\n", 1};
    case 'r':
      return std::pair<std::string, size_t>{"\r", 1};
    case 't':
      return std::pair<std::string, size_t>{"\t", 1};
    case 'v':
      return std::pair<std::string, size_t>{"\v", 1};
    case '\\':
      return std::pair<std::string, size_t>{"\\", 1};
    case '"':
      return std::pair<std::string, size_t>{"\"", 1};
    case '\'':
      return std::pair<std::string, size_t>{"'", 1};
    // The space goes straight into the word being built, so it does not separate words even
    // outside quotes.
    case 's':
      return std::pair<std::string, size_t>{" ", 1};
    case 'x': {
      if (i + 2 >= s.size()) return std::nullopt;
      const int a = hexValue(s[i + 1]), b = hexValue(s[i + 2]);
      if (a < 0 || b < 0 || (a == 0 && b == 0)) return std::nullopt;
      // The count of 3 covers the x and its two digits. For \x41 the byte is 4 * 16 + 1 = 65, the
      // letter A.
      return std::pair<std::string, size_t>{std::string(1, static_cast<char>(a * 16 + b)), 3};
    }
    case 'u':
    case 'U': {
      const size_t n = c == 'u' ? 4 : 8;
      // The last digit sits at i + n, so that index must exist; exactly 4 or 8 digits are
      // required, never fewer.
      if (i + n >= s.size()) return std::nullopt;
      char32_t cp = 0;
      for (size_t k = 1; k <= n; ++k) {
        const int v = hexValue(s[i + k]);
        if (v < 0) return std::nullopt;
        cp = cp * 16 + static_cast<char32_t>(v);
      }
      if (cp == 0 || cp > 0x10FFFF) return std::nullopt;
      std::string out;
      appendUTF8(out, cp);
      return std::pair<std::string, size_t>{out, n + 1};
    }
    default:
      if (c >= '0' && c <= '7') {
        if (i + 2 >= s.size()) return std::nullopt;
        const char b = s[i + 1], d = s[i + 2];
        if (b < '0' || b > '7' || d < '0' || d > '7') return std::nullopt;
        const int v = (c - '0') * 64 + (b - '0') * 8 + (d - '0');
        // Three octal digits reach 511 (\777), more than a byte holds, so \377 = 255 is the
        // highest value accepted.
        if (v == 0 || v > 255) return std::nullopt;
        return std::pair<std::string, size_t>{std::string(1, static_cast<char>(v)), 3};
      }
      return std::nullopt;
  }
}

// "%%" is a literal "%"; every other specifier stands for something of the
// manager's (a directory, a host name...) that no faithful unit of ours
// should contain.
std::string resolveSpecifiers(std::string_view word, std::vector<std::string>& problems) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      out += word[i];
      continue;
    }
    if (i + 1 < word.size() && word[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    problems.push_back("specifier %" +
                       std::string(i + 1 < word.size() ? word.substr(i + 1, 1) : "") +
                       " resolved by the manager");
    // Skips the specifier's letter as well, so "50%d" leaves "50" and one problem rather than
    // "50d".
    if (i + 1 < word.size()) ++i;
  }
  return out;
}

// The cast is needed because std::isalnum is undefined for the negative values a plain char can
// have with bytes above 0x7F.
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string lookup(const std::map<std::string, std::string>& env, const std::string& name,
                   std::vector<std::string>& problems) {
  auto it = env.find(name);
  if (it != env.end()) return it->second;
  problems.push_back("variable $" + name + " is not set");
  return "";
}

// "$$" is a literal "$"; "${NAME}" and "$NAME" are replaced by the value; a
// word that is exactly "$NAME" becomes the value split at white space.
void expandVariables(const std::string& word, const std::map<std::string, std::string>& env,
                     std::vector<std::string>& argv, std::vector<std::string>& problems) {
  // Only a bare $NAME filling the whole word is handled here. It can add several arguments, or
  // none when the value is empty or unset.
  if (word.size() > 1 && word[0] == '$' && word[1] != '{' && word[1] != '$') {
    bool whole = true;
    for (size_t i = 1; i < word.size(); ++i) whole = whole && isNameChar(word[i]);
    if (whole) {
      const std::string value = lookup(env, word.substr(1), problems);
      for (std::string& part : fields(value)) argv.push_back(std::move(part));
      return;
    }
  }
  // From here on the word gives exactly one argument, whatever its values hold: blanks in them are
  // kept, and "${A}" with an empty A still adds an empty argument.
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '$' || i + 1 >= word.size()) {
      out += word[i];
      continue;
    }
    if (word[i + 1] == '$') {
      out += '$';
      ++i;
    } else if (word[i + 1] == '{') {
      const size_t close = word.find('}', i + 2);
      if (close == std::string::npos) {
        // Without a closing brace the rest of the word is copied as written and the scan ends.
        out += word.substr(i);
        break;
      }
      out += lookup(env, word.substr(i + 2, close - i - 2), problems);
      i = close;
    } else if (isNameChar(word[i + 1])) {
      size_t end = i + 1;
      while (end < word.size() && isNameChar(word[end])) ++end;
      out += lookup(env, word.substr(i + 1, end - i - 1), problems);
      // Stops on the last character of the name because the loop's own step moves past it. The
      // longest run of name characters is taken, so "a$HOMEb" looks up HOMEb, not HOME.
      i = end - 1;
    } else {
      out += '$';
    }
  }
  argv.push_back(out);
}

// The lines of a unit file with continuations joined: a line ending in a
// backslash goes on with the next line, the backslash becoming a blank.
std::vector<std::string> logicalLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string pending;
  bool continuing = false;
  for (std::string_view raw : splitLines(text)) {
    std::string line(raw);
    // The carriage return goes first; otherwise a backslash before a CRLF line end would not be
    // the last character and the line would not continue.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (continuing) {
      pending += line;
    } else {
      pending = line;
    }
    if (!pending.empty() && pending.back() == '\\') {
      pending.back() = ' ';
      continuing = true;
      continue;
    }
    continuing = false;
    lines.push_back(pending);
  }
  // Keeps the joined text when the file ends right after a continuation backslash, where no
  // further line comes to complete it.
  if (continuing) lines.push_back(pending);
  return lines;
}

}  // namespace

// Each pass of the outer loop builds one word. The word is pushed even if it is empty, so a pair
// of quotes with nothing between them counts as an argument.
std::vector<std::string> SplitSystemdWords(std::string_view value,
                                           std::vector<std::string>& problems) {
  std::vector<std::string> words;
  size_t i = 0;
  for (;;) {
    while (i < value.size() && isBlank(value[i])) ++i;
    if (i >= value.size()) break;
    std::string word;
    // Holds the quote character that is open, or 0 outside quotes.
    char quote = 0;
    while (i < value.size()) {
      const char c = value[i];
      if (c == '\\') {
        if (i + 1 >= value.size()) {
          problems.push_back("trailing backslash");
          ++i;
          break;
        }
        // Escapes are tried before quotes are looked at, so \" does not close a quoted part.
        // Unlike in a shell, this holds inside single quotes too.
        if (auto unescaped = unescapeOne(value, i + 1)) {
          word += unescaped->first;
          i += 1 + unescaped->second;
        } else {
          problems.push_back("unknown escape \\" + std::string(1, value[i + 1]));
          word += '\\';
          word += value[i + 1];
          i += 2;
        }
        continue;
      }
      if (quote != 0) {
        if (c == quote) {
          quote = 0;
        } else {
          word += c;
        }
        ++i;
        continue;
      }
      if (c == '\'' || c == '"') {
        // Opening a quote does not start a new word, so quoted and plain pieces that touch are
        // joined: a'b c'd is the single word "ab cd".
        quote = c;
        ++i;
        continue;
      }
      if (isBlank(c)) break;
      word += c;
      ++i;
    }
    if (quote != 0) problems.push_back("unbalanced quoting");
    words.push_back(std::move(word));
  }
  return words;
}

UnitReading ReadUnit(std::string_view unit_text) {
  UnitReading reading;
  std::string section;
  std::string exec_start;
  bool have_exec = false;
  std::vector<std::string> environment_values;
  for (const std::string& raw : logicalLines(unit_text)) {
    const std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(line.substr(1, line.size() - 2));
      continue;
    }
    const size_t eq = line.find('=');
    // Checked before the section is, so a stray line is reported wherever it stands, while
    // assignments outside [Service] are passed over silently.
    if (eq == std::string_view::npos) {
      reading.Problems.push_back("line without assignment: " + std::string(line));
      continue;
    }
    if (section != "Service") continue;
    const std::string key(trim(line.substr(0, eq)));
    const std::string value(trim(line.substr(eq + 1)));
    if (key == "ExecStart") {
      // The last assignment wins, and an empty one withdraws the command until a later line sets
      // it again.
      exec_start = value;
      have_exec = !value.empty();
    } else if (key == "Environment") {
      if (value.empty()) {
        // An empty Environment= drops what earlier lines collected; other values add up, and a
        // name set twice keeps its later value.
        environment_values.clear();
      } else {
        environment_values.push_back(value);
      }
    }
  }

  for (const std::string& value : environment_values) {
    for (const std::string& word : SplitSystemdWords(value, reading.Problems)) {
      // Resolving comes after splitting, so the resolved text is never split into words again.
      const std::string assignment = resolveSpecifiers(word, reading.Problems);
      const size_t eq = assignment.find('=');
      if (eq == std::string::npos || eq == 0) {
        reading.Problems.push_back("invalid environment assignment: " + assignment);
        continue;
      }
      reading.Environment[assignment.substr(0, eq)] = assignment.substr(eq + 1);
    }
  }
  if (!have_exec) {
    reading.Problems.push_back("no ExecStart");
    return reading;
  }
  // The value is trimmed and not empty, so splitting gives at least one word and at(0) below
  // cannot throw.
  const std::vector<std::string> words = SplitSystemdWords(exec_start, reading.Problems);
  // The executable's path: specifiers resolved, variables never expanded,
  // and no quotes, backslashes or control characters at all.
  const std::string executable = resolveSpecifiers(words.at(0), reading.Problems);
  // Reading the bytes as unsigned keeps UTF-8 bytes above 0x7F from looking like control
  // characters. The break limits this check to one problem per path.
  for (unsigned char c : executable) {
    if (c < ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\') {
      reading.Problems.push_back("Executable name contains special characters: " + executable);
      break;
    }
  }
  if (!executable.empty() &&
      std::string_view("@-:+!").find(executable[0]) != std::string_view::npos) {
    reading.Problems.push_back("executable prefix in " + executable);
  }
  reading.ExecStart.push_back(executable);
  for (size_t i = 1; i < words.size(); ++i) {
    // Specifiers go first, so a "%" that arrives through a variable's value is left alone.
    expandVariables(resolveSpecifiers(words[i], reading.Problems), reading.Environment,
                    reading.ExecStart, reading.Problems);
  }
  return reading;
}

}  // namespace strovia::fakes
