// The stored string-map and string-list codecs.
#include "core/base/json/json.h"

namespace strovia::json {

// The map is walked in key order, so the keys come out sorted and equal maps give equal text.
std::string EncodeStringMap(const std::map<std::string, std::string>& m) {
  std::string out;
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    AppendQuoted(out, k);
    out.push_back(':');
    AppendQuoted(out, v);
  }
  out.push_back('}');
  return out;
}

std::map<std::string, std::string> DecodeStringMap(std::string_view text) {
  std::map<std::string, std::string> out;
  // A parse failure and a root that is not an object both read as an empty map, so a caller cannot
  // tell them from a stored "{}".
  base::Result<Document> doc = Parse(text);
  if (!doc) return out;
  Value root = doc->root();
  if (!root.IsObject()) return out;
  for (Member m : root.members()) {
    // One value of the wrong kind discards the entries already collected: {"a":"1","b":2} gives an
    // empty map, not {a: 1}.
    if (!m.value.IsString()) return {};
    // Key and value are views into doc, which dies on return, so both are copied.
    out.insert_or_assign(std::string(m.key), std::string(m.value.String()));
  }
  return out;
}

std::string EncodeStringList(const std::vector<std::string>& list) {
  std::string out;
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendQuoted(out, list[i]);
  }
  out.push_back(']');
  return out;
}

std::vector<std::string> DecodeStringList(std::string_view text) {
  std::vector<std::string> out;
  base::Result<Document> doc = Parse(text);
  if (!doc) return out;
  Value root = doc->root();
  if (!root.IsArray()) return out;
  out.reserve(root.size());
  for (Value e : root.elements()) {
    if (!e.IsString()) return {};
    out.emplace_back(e.String());
  }
  return out;
}

}  // namespace strovia::json
