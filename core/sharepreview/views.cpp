#include "core/base/text.h"
#include "core/sharepreview/internal.h"

namespace strovia::sharepreview::internal {

std::string FormatTime(const base::Time& t) {
  if (t.IsZero()) return "";
  // A year that RFC 3339 cannot write shows as no time rather than failing
  // the whole preview.
  base::Result<std::string> text = base::FormatRFC3339(t.UTC());
  return text ? *text : std::string();
}

std::string TitleForSession(const schema::Session& session) {
  if (!base::TrimSpace(session.Title).empty()) return session.Title;
  return session.SourceSessionID;
}

SessionView MakeSessionView(const schema::Session& session, const redact::KnownSecrets& known) {
  return SessionView{
      .ID = known.Redact(session.ID),
      .Title = known.Redact(TitleForSession(session)),
      .Source = session.SourceType,
      .SourceSessionID = known.Redact(session.SourceSessionID),
      .StartedAt = FormatTime(session.StartedAt),
      .UpdatedAt = FormatTime(session.UpdatedAt),
  };
}

}  // namespace strovia::sharepreview::internal
