/*
 * A recursive-descent parser over one text and one shared position. Document checks the plist
 * wrapper and asks Value for the root, and Value calls itself for the contents of arrays and
 * dictionaries. fail throws a Fault from any depth, and ReadPlist catches it and turns it into a
 * reading with ok false and the message.
 */
#include "tests/fakes/launchd/plist_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

namespace strovia::fakes {

// Null unless the value holds an array, so callers test the kind and fetch the items in one call.
const PlistArray* PlistValue::Array() const {
  auto p = std::get_if<std::shared_ptr<PlistArray>>(&value);
  return p != nullptr ? p->get() : nullptr;
}

const PlistDict* PlistValue::Dict() const {
  auto p = std::get_if<std::shared_ptr<PlistDict>>(&value);
  return p != nullptr ? p->get() : nullptr;
}

namespace {

struct Fault {
  std::string message;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  PlistValue Document() {
    skipMisc();
    if (!take("<plist")) fail("Encountered unexpected element at line " + line());
    const size_t end = text_.find('>', pos_);
    if (end == std::string_view::npos) fail("Encountered unexpected EOF");
    pos_ = end + 1;
    skipMisc();
    PlistValue root = Value();
    skipMisc();
    closeTag("plist");
    skipMisc();
    // White space and comments were skipped just before, so whatever is left is content after the
    // root.
    if (pos_ != text_.size()) fail("Junk after close tag at line " + line());
    return root;
  }

  [[noreturn]] void fail(std::string message) { throw Fault{std::move(message)}; }

 private:
  std::string line() const {
    // Counts the newlines before pos_: after two of them the result is "3".
    return std::to_string(1 +
                          std::count(text_.begin(), text_.begin() + static_cast<long>(pos_), '\n'));
  }

  // Moves pos_ only on a match, so callers can try alternatives in turn. pos_ must not exceed the
  // text's size, as substr would throw.
  bool take(std::string_view s) {
    if (text_.substr(pos_).starts_with(s)) {
      pos_ += s.size();
      return true;
    }
    return false;
  }

  // White space, comments, the XML declaration and the DOCTYPE.
  void skipMisc() {
    // Loops because these pieces may follow one another in any number, with white space between
    // them.
    for (;;) {
      while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      std::string_view close;
      if (take("<?")) {
        close = "?>";
      } else if (take("<!--")) {
        close = "-->";
      } else if (take("<!DOCTYPE")) {
        close = ">";
      } else {
        return;
      }
      const size_t end = text_.find(close, pos_);
      if (end == std::string_view::npos) fail("Encountered unexpected EOF");
      pos_ = end + close.size();
    }
  }

  void closeTag(std::string_view name) {
    if (!take("</" + std::string(name) + ">")) {
      fail("Encountered mismatched close tag or unexpected element while looking for </" +
           std::string(name) + "> at line " + line());
    }
  }

  // Character data up to the next "<", entities decoded.
  std::string Text() {
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != '<') {
      const char c = text_[pos_];
      if (c != '&') {
        out += c;
        ++pos_;
        continue;
      }
      const size_t semi = text_.find(';', pos_);
      // The distance includes the ampersand, so at most nine characters may stand before the
      // semicolon. This keeps a stray "&" from pairing with a semicolon far away.
      if (semi == std::string_view::npos || semi - pos_ > 10) {
        fail("Encountered unknown ampersand-escape sequence at line " + line());
      }
      const std::string_view entity = text_.substr(pos_ + 1, semi - pos_ - 1);
      if (entity == "amp") {
        out += '&';
      } else if (entity == "lt") {
        out += '<';
      } else if (entity == "gt") {
        out += '>';
      } else if (entity == "quot") {
        out += '"';
      } else if (entity == "apos") {
        out += '\'';
      } else if (entity.size() > 1 && entity[0] == '#') {
        // "&#x41;" leaves the digits "41" in base 16 and "&#65;" leaves "65" in base 10; both
        // append "A".
        const bool hex = entity[1] == 'x';
        const std::string digits(entity.substr(hex ? 2 : 1));
        char* end = nullptr;
        const long code = std::strtol(digits.c_str(), &end, hex ? 16 : 10);
        // The whole rest must be digits of that base, and the code must lie in 1 to 127 because it
        // is appended as a single char.
        if (digits.empty() || *end != '\0' || code <= 0 || code > 0x7f) {
          fail("Encountered unknown ampersand-escape sequence at line " + line());
        }
        out += static_cast<char>(code);
      } else {
        fail("Encountered unknown ampersand-escape sequence at line " + line());
      }
      pos_ = semi + 1;
    }
    return out;
  }

  PlistValue Value() {
    skipMisc();
    if (take("<string/>")) return {std::string()};
    if (take("<string>")) {
      std::string s = Text();
      closeTag("string");
      return {std::move(s)};
    }
    if (take("<integer>")) {
      const std::string digits = Text();
      char* end = nullptr;
      const long long n = std::strtoll(digits.c_str(), &end, 10);
      // strtoll stops at the first character it cannot use, so "12a" leaves end on the "a" and
      // fails; empty text fails too.
      if (digits.empty() || *end != '\0')
        fail("Encountered misformatted integer at line " + line());
      closeTag("integer");
      return {n};
    }
    if (take("<true/>")) return {true};
    if (take("<false/>")) return {false};
    if (take("<array>")) {
      auto items = std::make_shared<PlistArray>();
      // Skipping before each test for the closing tag lets blanks and comments precede it. If the
      // text ends first, Value throws, which ends the loop.
      for (skipMisc(); !take("</array>"); skipMisc()) items->push_back(Value());
      return {items};
    }
    if (take("<dict>")) {
      auto dict = std::make_shared<PlistDict>();
      for (skipMisc(); !take("</dict>"); skipMisc()) {
        if (!take("<key>")) fail("Found non-key inside <dict> at line " + line());
        // A repeated key keeps its last value, because the assignment below overwrites the earlier
        // one.
        std::string key = Text();
        closeTag("key");
        (*dict)[key] = Value();
      }
      return {dict};
    }
    if (pos_ >= text_.size()) fail("Encountered unexpected EOF");
    // fail does not return, so this path needs no value.
    fail("Encountered unexpected element at line " + line());
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

PlistReading ReadPlist(std::string_view text) {
  PlistReading reading;
  Reader reader(text);
  // After a fault root keeps its default, an empty string, so callers must look at ok before using
  // it.
  try {
    reading.root = reader.Document();
    reading.ok = true;
  } catch (const Fault& fault) {
    reading.error = fault.message;
  }
  return reading;
}

}  // namespace strovia::fakes
