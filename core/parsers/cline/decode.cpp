// Record decoding over the JSON DOM with the lenient rules every Cline file is
// read by, and the classification of a file that fails to decode.
#include "core/base/text.h"
#include "core/parsers/cline/internal.h"

namespace strovia::parsers::cline::internal {

// Reads JSON values into plain fields and turns decode failures into reportable errors. The typed
// readers return typeMismatch when a value has the wrong kind, and TRY hands it upward unchanged.
// That error is neither a cut-off nor a syntax error, so sanitizedJSONError gives it the bare
// "invalid JSON" text without an offset.
base::Error typeMismatch() {
  static const base::Error kErr = base::NewSentinel("json value of the wrong type");
  return kErr;
}

// The cut-off test comes first and uses the plain Errorf, so IsMalformed stays false for it; the
// two later results are both malformed.
base::Error sanitizedJSONError(std::string_view base_name, const base::Error& err) {
  if (json::IsIncompleteJSON(err)) {
    return base::Errorf("parse Cline {}: incomplete JSON write", base_name);
  }
  // The offset counts bytes from one: in [x] the stray x is byte 2.
  if (std::optional<int64_t> offset = json::SyntaxErrorOffset(err)) {
    return MalformedErrorf("parse Cline {}: invalid JSON at byte {}", base_name, *offset);
  }
  return MalformedErrorf("parse Cline {}: invalid JSON", base_name);
}

base::Result<json::Document> parseDocument(std::string_view bytes, std::string_view base_name) {
  base::Result<json::Document> doc = json::Parse(bytes);
  if (!doc) return base::Fail(sanitizedJSONError(base_name, doc.error()));
  return doc;
}

base::Result<std::string> textField(json::Value object, std::string_view key) {
  json::Value v = object.FindFold(key);
  if (v.IsNull()) return std::string();
  if (!v.IsString()) return base::Fail(typeMismatch());
  return std::string(v.String());
}

base::Result<int64_t> intField(json::Value object, std::string_view key) {
  std::optional<int64_t> v = TRY(optionalIntField(object, key));
  return v.value_or(0);
}

// An empty optional means null or missing, while 0 means the file said 0; intField merges the two.
base::Result<std::optional<int64_t>> optionalIntField(json::Value object, std::string_view key) {
  json::Value v = object.FindFold(key);
  if (v.IsNull()) return std::optional<int64_t>();
  std::optional<int64_t> n = v.AsInt64();
  if (!n) return base::Fail(typeMismatch());
  return n;
}

base::Result<bool> boolField(json::Value object, std::string_view key) {
  json::Value v = object.FindFold(key);
  if (v.IsNull()) return false;
  std::optional<bool> b = v.AsBool();
  if (!b) return base::Fail(typeMismatch());
  return *b;
}

base::Result<json::Value> anyField(json::Value object, std::string_view key) {
  json::Value v = object.FindFold(key);
  if (v.IsNull()) return json::Value();
  if (v.IsNumber() && !v.AsDouble()) return base::Fail(typeMismatch());
  return v;
}

// Null gives an empty optional but [] gives an engaged, empty vector, so callers can tell them
// apart. One bad element fails the whole list.
base::Result<std::optional<std::vector<json::Value>>> recordListOf(json::Value list) {
  if (list.IsNull()) return std::optional<std::vector<json::Value>>();
  if (!list.IsArray()) return base::Fail(typeMismatch());
  std::vector<json::Value> out;
  out.reserve(list.size());
  for (json::Value element : list.elements()) {
    if (!element.IsObject() && !element.IsNull()) return base::Fail(typeMismatch());
    out.push_back(element);
  }
  return std::optional<std::vector<json::Value>>(std::move(out));
}

// Skips a value of the wrong kind instead of failing, so the order of keys is the order of
// preference.
std::string stringFromMap(json::Value object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    json::Value v = object.Find(key);
    if (!v.IsString()) continue;
    std::string_view trimmed = base::TrimSpace(v.String());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

}  // namespace strovia::parsers::cline::internal
