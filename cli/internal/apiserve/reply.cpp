/*
 * Writes the shared error and not-found replies, and finds where the first JSON value of a body
 * ends. The search follows only strings, bracket depth and character classes; it does not
 * validate, so malformed text is left for the decoder that receives the slice.
 */
#include "cli/internal/apiserve/reply.h"

namespace strovia::apiserve {
namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string that starts at body[i] == '"', or npos.
size_t StringEnd(std::string_view body, size_t i) {
  for (++i; i < body.size(); ++i) {
    // A backslash hides the next byte, so the inner quote of "a\"b" does not end the string; a
    // backslash as the last byte runs off the end and gives npos.
    if (body[i] == '\\') {
      ++i;
    } else if (body[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

void writeError(ResponseWriter& w, int status, std::string_view text) {
  writeJSON(w, status, errorResponse{std::string(text)});
}

void writeNotFound(ResponseWriter& w) {
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

std::string_view firstJSONValue(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && IsJSONSpace(body[start])) ++start;
  if (start == body.size()) return {};
  const char first = body[start];
  // npos stands for a value that has not ended, and any branch that leaves it so returns the whole
  // body.
  size_t end = std::string_view::npos;
  if (first == '"') {
    end = StringEnd(body, start);
  } else if (first == '{' || first == '[') {
    // One counter serves both bracket kinds, so "[1}" ends at the brace and the decoder has to
    // refuse it.
    int depth = 0;
    for (size_t i = start; i < body.size(); ++i) {
      const char c = body[i];
      // Strings are jumped over whole, so the brace inside {"a":"}"} does not change the depth.
      if (c == '"') {
        i = StringEnd(body, i);
        if (i == std::string_view::npos) break;
        --i;  // the loop steps past the closing quote
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // In {"a":[1]} the depth runs 1, 2, 1, 0, and the end is index 9, just past the last
        // brace.
        if (--depth == 0) {
          end = i + 1;
          break;
        }
      }
    }
  } else {
    // A number or a literal ends at the first byte that cannot continue it.
    const bool letters = first >= 'a' && first <= 'z';
    // A byte that starts no value, such as a comma, leaves end at start, so only the leading white
    // space is returned.
    end = start;
    while (end < body.size()) {
      const char c = body[end];
      const bool more = letters ? (c >= 'a' && c <= 'z')
                                : ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' ||
                                   c == 'e' || c == 'E');
      if (!more) break;
      ++end;
    }
  }
  if (end == std::string_view::npos) return body;
  // The slice begins at index 0, so " 12 x" gives " 12" with its leading space.
  return body.substr(0, end);
}

}  // namespace strovia::apiserve
