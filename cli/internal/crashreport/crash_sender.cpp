#include "cli/internal/crashreport/crash_sender.h"

#include <fmt/format.h>

#include "core/base/context.h"
#include "core/base/encoding.h"
#include "core/base/http/url.h"
#include "core/base/json/record.h"
#include "core/base/text.h"

namespace strovia::crashreport {

namespace {

base::Error invalidDSN(std::string_view why) { return base::Errorf("invalid DSN: {}", why); }

std::string newEventID() {
  unsigned char bytes[16] = {};
  // A repeated id only makes the service merge two reports; never worth
  // losing the report for.
  (void)base::SecureRandom(bytes, sizeof bytes);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string nowText() { return base::FormatRFC3339(base::Now().UTC()).value_or(""); }

struct envelopeHeader {
  std::string EventID;
  std::string SentAt;
};

constexpr auto JsonFields(const envelopeHeader*) {
  return std::tuple{json::Field{"event_id", &envelopeHeader::EventID},
                    json::Field{"sent_at", &envelopeHeader::SentAt}};
}

struct envelopeItemHeader {
  std::string Type;
  int64_t Length = 0;
  std::string ContentType;
};

constexpr auto JsonFields(const envelopeItemHeader*) {
  return std::tuple{json::Field{"type", &envelopeItemHeader::Type},
                    json::Field{"length", &envelopeItemHeader::Length},
                    json::Field{"content_type", &envelopeItemHeader::ContentType}};
}

}  // namespace

base::Result<crashReportDSN> parseCrashReportDSN(std::string_view text) {
  text = base::TrimSpace(text);
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return base::Fail(invalidDSN("no scheme"));
  const std::string_view scheme = text.substr(0, scheme_end);
  std::string_view rest = text.substr(scheme_end + 3);
  const size_t at = rest.find('@');
  const size_t slash = rest.find('/');
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) {
    return base::Fail(invalidDSN("no public key"));
  }
  const std::string_view userinfo = rest.substr(0, at);
  rest = rest.substr(at + 1);
  const size_t path_start = rest.find('/');
  if (path_start == std::string_view::npos) return base::Fail(invalidDSN("no project"));
  const std::string_view host = rest.substr(0, path_start);
  std::string_view path = rest.substr(path_start);
  while (path.ends_with('/')) path.remove_suffix(1);
  const size_t last = path.rfind('/');
  const std::string_view project = path.substr(last + 1);
  const std::string_view prefix = path.substr(0, last);

  crashReportDSN dsn;
  const size_t colon = userinfo.find(':');
  dsn.PublicKey = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) dsn.SecretKey = std::string(userinfo.substr(colon + 1));
  dsn.ProjectID = std::string(project);
  if (dsn.PublicKey.empty()) return base::Fail(invalidDSN("no public key"));
  if (dsn.ProjectID.empty()) return base::Fail(invalidDSN("no project"));
  if (host.empty()) return base::Fail(invalidDSN("no host"));
  dsn.EnvelopeURL = fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, prefix, project);
  auto url = http::ParseURL(dsn.EnvelopeURL);
  if (!url || url->HasUser || !url->RawQuery.empty())
    return base::Fail(invalidDSN("malformed endpoint"));
  if (!http::ValidControlEndpoint(*url))
    return base::Fail(invalidDSN("reports must go over https"));
  return dsn;
}

base::Result<std::unique_ptr<CrashReportClient>> CrashReportClient::New(Options options) {
  crashReportDSN dsn = TRY(parseCrashReportDSN(options.DSN));
  return std::unique_ptr<CrashReportClient>(
      new CrashReportClient(std::move(options), std::move(dsn)));
}

CrashReportClient::CrashReportClient(Options options, crashReportDSN dsn)
    : options_(std::move(options)), dsn_(std::move(dsn)) {}

void CrashReportClient::CaptureMessage(std::string_view message,
                                       const std::map<std::string, std::string>& tags) {
  daemonEvent event;
  event.Level = "error";
  event.Message = std::string(message);
  for (const auto& [k, v] : tags) event.Tags[k] = v;
  enqueue(std::move(event));
}

void CrashReportClient::CaptureCrash(std::string_view type, std::string_view value) {
  daemonEvent event;
  event.Level = "fatal";
  daemonEventException e;
  e.Type = std::string(type);
  e.Value = std::string(value);
  json::Node mechanism = json::Node::Object();
  mechanism.Set("type", json::Node::String("terminate"));
  mechanism.Set("handled", json::Node::Bool(false));
  e.Mechanism = std::move(mechanism);
  event.Exception = daemonEventExceptions{.Values = {std::move(e)}};
  enqueue(std::move(event));
}

void CrashReportClient::enqueue(daemonEvent event) {
  event.EventID = newEventID();
  event.Timestamp = nowText();
  event.Platform = "native";
  event.Release = options_.Release;
  event.Environment = options_.Environment;
  for (const auto& [k, v] : options_.Tags) event.Tags.try_emplace(k, v);
  json::Node sdk = json::Node::Object();
  sdk.Set("name", json::Node::String("strovia"));
  sdk.Set("version", json::Node::String(options_.ClientVersion));
  event.Sdk = std::move(sdk);
  if (options_.BeforeSend) event = options_.BeforeSend(std::move(event));
  auto text = json::Marshal(event);
  if (!text)
    return;  // nothing of ours fails to encode; a report is never worth a failure of its own
  std::lock_guard lock(mu_);
  pending_.emplace_back(event.EventID, std::move(*text));
}

http::Request CrashReportClient::envelope(const std::string& event_json,
                                          const std::string& event_id) const {
  const std::string header = json::Marshal(envelopeHeader{event_id, nowText()}).value_or("{}");
  const std::string item =
      json::Marshal(
          envelopeItemHeader{"event", static_cast<int64_t>(event_json.size()), "application/json"})
          .value_or("{}");
  std::string auth = fmt::format("Sentry sentry_version=7, sentry_client=strovia/{}, sentry_key={}",
                                 options_.ClientVersion, dsn_.PublicKey);
  if (!dsn_.SecretKey.empty()) auth += ", sentry_secret=" + dsn_.SecretKey;
  return http::Request{
      .method = "POST",
      .url = dsn_.EnvelopeURL,
      .headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth}},
      .body = header + "\n" + item + "\n" + event_json + "\n",
      .max_response_bytes = 64 * 1024};
}

int CrashReportClient::Flush(base::Duration limit) {
  std::vector<std::pair<std::string, std::string>> events;
  {
    std::lock_guard lock(mu_);
    events.swap(pending_);
  }
  const base::Context ctx = base::Context::Background().WithTimeout(limit);
  const http::Client client(options_.HTTP);
  int delivered = 0;
  for (const auto& [id, text] : events) {
    if (ctx.Done()) break;
    auto resp = client.Do(ctx, envelope(text, id));
    if (resp && resp->status / 100 == 2) ++delivered;
  }
  return delivered;
}

}  // namespace strovia::crashreport
