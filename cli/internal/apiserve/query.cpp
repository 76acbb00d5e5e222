/*
 * Reads bounded numbers and text from a request's query, and renders times and source types as
 * reply text. Bad input is not reported as an error: limits fall back or are capped, and missing
 * text or a time that cannot be formatted becomes an empty string.
 */
#include "cli/internal/apiserve/query.h"

#include <algorithm>
#include <utility>

#include "core/agents/agents.h"
#include "core/base/text.h"

namespace strovia::apiserve {
namespace {

std::optional<int64_t> FirstInt(const Request& r, const std::string& key) {
  // lower_bound: the first of several values, in the order received.
  auto it = r.query.lower_bound(key);
  // For a missing key lower_bound lands on the next greater one, so the key itself has to be
  // compared.
  if (it == r.query.end() || it->first != key) return std::nullopt;
  // Only the first value counts: "limit=x&limit=5" gives nullopt, not 5.
  return base::ParseInt(base::TrimSpace(it->second));
}

}  // namespace

int64_t limitFromRequest(const Request& r, int64_t fallback) {
  auto n = FirstInt(r, "limit");
  // The fallback is returned as given, without the cap of 100.
  if (!n || *n < 1) return fallback;
  return std::min<int64_t>(*n, 100);
}

int64_t perSourceLimitFromRequest(const Request& r) {
  auto n = FirstInt(r, "per_source_limit");
  if (!n || *n < 1) return 0;
  return std::min<int64_t>(*n, 50);
}

std::string firstQueryValue(const std::multimap<std::string, std::string>& query,
                            std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = query.lower_bound(std::string(key));
    if (it == query.end() || it->first != key) continue;
    std::string_view v = base::TrimSpace(it->second);
    // A blank first value moves on to the next key, not to a second value of the same key.
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::string formatAPITime(const base::Time& t) {
  if (t.IsZero()) return "";
  auto text = base::FormatRFC3339(t.UTC());
  return text ? *text : "";
}

std::string sourceLabel(std::string_view source_type) {
  // A type without an agent yields a null pointer, and the type itself then becomes the label.
  const agents::Agent* agent = agents::Find(source_type);
  return std::string(agent != nullptr ? agent->DisplayName : source_type);
}

}  // namespace strovia::apiserve
