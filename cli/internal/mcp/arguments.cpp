#include "cli/internal/mcp/arguments.h"

#include <cmath>
#include <limits>
#include <optional>

#include "core/base/json/value.h"
#include "core/base/json/writer.h"
#include "core/base/search_time.h"
#include "core/base/text.h"

namespace strovia::mcp {

namespace {

// The member, or nullptr. A value kept as JSON text (built in the program) is
// read as the value it holds, materialised in `scratch`.
const json::Node* Member(const json::Node& arguments, std::string_view name, json::Node& scratch) {
  if (arguments.kind() != json::Kind::kObject) return nullptr;
  const json::Node* v = arguments.Find(name);
  if (v == nullptr || !v->is_raw()) return v;
  auto doc = json::Parse(v->text());
  scratch = doc ? json::Node::FromValue(doc->root()) : json::Node::String(v->text());
  return &scratch;
}

// Integral numbers in decimal digits (an id sent as a number reads as the
// same digits), others in the JSON float layout; a literal beyond the float
// range keeps its text.
std::string NumberText(const json::Node& n) {
  if (auto i = n.AsInt64()) return std::to_string(*i);
  if (auto d = n.AsDouble()) {
    if (auto i = base::FloatToInt(*d); i && static_cast<double>(*i) == *d) {
      return std::to_string(*i);
    }
    return base::FormatFloatJSON(*d);
  }
  return n.text();
}

std::string PlainText(const json::Node& n) {
  switch (n.kind()) {
    case json::Kind::kString:
      return n.text();
    case json::Kind::kNumber:
      return NumberText(n);
    case json::Kind::kBool:
      return *n.AsBool() ? "true" : "false";
    case json::Kind::kNull:
      return "null";
    case json::Kind::kArray:
    case json::Kind::kObject:
      break;
  }
  std::string out;
  json::Writer w(out);
  w.WriteNode(n);
  // Only a non-finite float built in the program can fail to write; such a
  // value still must not read as absent.
  if (!w.Finish()) return std::string(json::KindName(n.kind()));
  return out;
}

std::optional<int64_t> PositiveNumber(const json::Node& n) {
  if (auto i = n.AsInt64()) return *i;
  auto d = n.AsDouble();
  if (!d) return std::nullopt;
  const double t = std::trunc(*d);
  if (auto i = base::FloatToInt(t)) return *i;
  // Past the 64-bit range: the largest value for a huge positive number.
  if (t > 0) return std::numeric_limits<int64_t>::max();
  return std::nullopt;
}

}  // namespace

std::string stringArg(const json::Node& arguments, std::string_view name) {
  json::Node scratch;
  const json::Node* v = Member(arguments, name, scratch);
  if (v == nullptr) return "";
  return std::string(base::TrimSpace(PlainText(*v)));
}

std::string firstStringArg(const json::Node& arguments,
                           std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::string v = stringArg(arguments, name);
    if (!v.empty()) return v;
  }
  return "";
}

int64_t intArg(const json::Node& arguments, std::string_view name, int64_t fallback) {
  json::Node scratch;
  const json::Node* v = Member(arguments, name, scratch);
  if (v == nullptr) return fallback;
  std::optional<int64_t> n;
  if (v->kind() == json::Kind::kNumber) {
    n = PositiveNumber(*v);
  } else if (v->kind() == json::Kind::kString) {
    n = base::ParseInt(base::TrimSpace(v->text()));
  }
  return n && *n > 0 ? *n : fallback;
}

int64_t approximateChunkLimit(int64_t max_tokens) {
  if (max_tokens <= 0) return 10;
  const int64_t limit = max_tokens / 400;
  if (limit < 1) return 1;
  if (limit > 25) return 25;
  return limit;
}

base::Result<base::Time> sinceFromInput(const json::Node& arguments, const base::Clock& clock) {
  if (std::string since = stringArg(arguments, "since"); !since.empty()) {
    auto d = base::ParseDuration(since);
    if (!d || *d < 0) return base::Fail(base::NewError("since must be a positive duration"));
    return clock.Now().Add(-*d);
  }
  if (std::string from = stringArg(arguments, "from"); !from.empty()) {
    auto t = base::ParseSearchTime(from, false);
    if (!t) return base::Fail(base::Wrap(t.error(), "from"));
    return *t;
  }
  return base::Time();
}

}  // namespace strovia::mcp
