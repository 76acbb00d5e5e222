// The replay of a Hermes session from the rows kept in its snapshot.
#include <map>
#include <tuple>

#include "core/base/json/record.h"
#include "core/base/text.h"
#include "core/parsers/dbwalk/row_json.h"
#include "core/parsers/hermes/hermes.h"
#include "core/parsers/hermes/internal.h"

namespace strovia::parsers::hermes {
namespace {

using RowObject = std::map<std::string, json::Value>;

// The counterpart of what EncodePayload writes. That function leaves out "messages" when there are
// none, and the list then stays empty.
struct NativePayload {
  RowObject session;
  std::vector<RowObject> messages;
};

// With the strict decoding used below, a key not named here makes the payload invalid.
constexpr auto JsonFields(const NativePayload*) {
  return std::tuple{json::Field{"session", &NativePayload::session},
                    json::Field{"messages", &NativePayload::messages}};
}

base::Error Malformed(std::string_view what) {
  return MalformedErrorf("parse Hermes snapshot: {}", what);
}

}  // namespace

// Builds the session again from its rows through ParseSession, the same path the walk takes. The
// decoded canonical session gives only an id to check against and the recorded source path; its
// other fields are not carried over.
base::Result<ParsedSession> ParseSourceSnapshot(std::string_view path,
                                                const DecodedSourceSnapshot& snapshot,
                                                const ParseOptions& options) {
  if (snapshot.SourceType != schema::kSourceHermes) {
    return base::Fail(Malformed("source type is " + base::Quote(snapshot.SourceType)));
  }
  auto doc = json::Parse(snapshot.Source);
  NativePayload payload;
  if (!doc || !json::DecodeValue(doc->root(), payload, {.strict = true})) {
    return base::Fail(Malformed("invalid source-native payload"));
  }
  dbwalk::Row session = dbwalk::RowFromJSON(payload.session);
  std::string id = internal::StringValue(session.Get("id"));
  if (id.empty()) return base::Fail(Malformed("session row missing id"));
  const schema::Session& canonical = snapshot.Parsed.Session;
  // Keeps rows of one session from being replayed as another. An empty canonical id has nothing to
  // compare and passes.
  if (!canonical.SourceSessionID.empty() && canonical.SourceSessionID != id) {
    return base::Fail(Malformed("canonical session id does not match source row"));
  }
  // The rows stand as the walk kept them: already the active ones, in order.
  std::vector<dbwalk::Row> messages;
  for (const RowObject& object : payload.messages) messages.push_back(dbwalk::RowFromJSON(object));

  // The file's own path is only the fallback, for a snapshot that recorded no source path.
  std::string source_path(path);
  if (auto it = canonical.Metadata.find(std::string(kMetaSourcePath));
      it != canonical.Metadata.end() && !it->second.empty()) {
    source_path = it->second;
  }
  ParsedSession parsed = TRY(internal::ParseSession(
      source_path, static_cast<int64_t>(snapshot.Raw.size()), session, messages, options));
  // ParseSession attaches a newly encoded snapshot; a replayed session came from one already, so
  // it is dropped.
  parsed.SourceSnapshot.reset();
  return parsed;
}

}  // namespace strovia::parsers::hermes
