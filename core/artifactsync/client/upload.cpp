// The direct upload of one part to a signed URL, and the checks a signed
// operation must pass before any byte is sent.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/artifactsync/client/client.h"
#include "core/base/http/escape.h"
#include "core/base/http/url.h"
#include "core/base/text.h"
#include "core/cloudcall/cloudcall.h"

namespace strovia::artifactsync {

namespace {

base::Error UploadError(const char* code, bool retryable, int status = 0,
                        std::optional<base::Error> cause = std::nullopt) {
  return NewClientError(
      ClientError{
          .Code = code, .Retryable = retryable, .Stage = kStageUpload, .StatusCode = status},
      std::move(cause));
}

bool HasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A plan must never make the client send credentials or redirect the host.
bool ForbiddenHeader(std::string_view name) {
  std::string n = base::AsciiLower(base::TrimSpace(name));
  return n == "host" || n == "cookie" || n == "authorization" || n == "proxy-authorization";
}

// Headers that the transport sets from the request itself; a plan's value for
// them is not sent, so it can never contradict the body actually sent.
bool TransportHeader(std::string_view name) {
  return base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding") ||
         base::EqualFold(name, "Trailer");
}

base::Status ValidateOperation(const Operation& op, const base::Time& now) {
  auto url = http::ParseURL(op.URL);
  if (!url) return base::Fail(UploadError(kCodeDirectOperationInvalid, true, 0, url.error()));
  if (!http::ValidSignedURL(*url) || url->Host.empty() || url->HasUser || !url->Fragment.empty() ||
      !url->Opaque.empty())
    return base::Fail(UploadError(kCodeDirectOperationInvalid, true));

  std::string_view method = base::TrimSpace(op.Method);
  if (method.empty()) method = "PUT";
  if (!base::EqualFold(method, "PUT") || op.ContentLength < 0)
    return base::Fail(UploadError(kCodeDirectOperationInvalid, true));

  if (op.ExpiresAt.IsZero()) return base::Fail(UploadError(kCodeDirectOperationInvalid, true));
  if (!op.ExpiresAt.After(now)) return base::Fail(UploadError(kCodeUploadExpired, true));

  for (const auto& [name, value] : op.RequiredHeaders) {
    if (base::TrimSpace(name).empty() || HasCRLF(name) || HasCRLF(value))
      return base::Fail(UploadError(kCodeDirectOperationInvalid, true));
    if (ForbiddenHeader(name)) return base::Fail(UploadError(kCodeDirectOperationInvalid, false));
  }
  return base::Ok();
}

// Reads exactly `length` bytes. A body shorter or longer than the declared
// length is a failed send, as a transport that declares the length would
// report it.
base::Result<std::string> ReadPart(ByteReader& reader, int64_t length) {
  std::string data;
  std::array<char, 64 * 1024> buf;
  const size_t want = static_cast<size_t>(length);
  for (;;) {
    // One byte past the declared length is enough to know the body is longer.
    size_t room = want + 1 - std::min(data.size(), want + 1);
    if (room == 0) {
      return base::Fail(base::Errorf("part body is longer than its content length {}", length));
    }
    size_t n = TRY([&]() -> base::Result<size_t> {
      auto r = reader.Read(std::span<char>(buf.data(), std::min(room, buf.size())));
      if (!r) return base::Fail(base::Wrap(r.error(), "read part body"));
      return *r;
    }());
    if (n == 0) break;
    data.append(buf.data(), n);
  }
  if (data.size() != want)
    return base::Fail(
        base::Errorf("part body has {} bytes, its content length is {}", data.size(), length));
  return data;
}

}  // namespace

base::Result<Receipt> HTTPClient::Upload(const base::Context& ctx, const Operation& op,
                                         ByteReader& body) {
  auto now = [this] { return Now ? Now() : base::Now().UTC(); };
  TRY(ValidateOperation(op, now()));

  http::Request req{.method = "PUT", .url = op.URL};
  if (auto st = http::ValidateRequest(req); !st)
    return base::Fail(UploadError(kCodeDirectUploadInvalid, false, 0, st.error()));
  // The signature in the URL and the required headers are the whole
  // authorisation: no bearer token, nothing else of ours.
  for (const auto& [name, value] : op.RequiredHeaders) {
    if (TransportHeader(name)) continue;
    auto same = std::find_if(req.headers.begin(), req.headers.end(),
                             [&](const http::Header& h) { return base::EqualFold(h.name, name); });
    if (same != req.headers.end()) {
      *same = http::Header{name, value};
    } else {
      req.headers.push_back(http::Header{name, value});
    }
  }

  auto data = ReadPart(body, op.ContentLength);
  if (!data) return base::Fail(UploadError(kCodeDirectUploadUnavailable, true, 0, data.error()));
  req.body = std::move(*data);
  req.max_response_bytes = 0;  // the reply's body is never read

  // A part may take long on a slow link, but a server that stops taking it
  // (or never answers) must not hold the uploader: the low-speed floor and
  // the upload's total limit end the call.
  const std::optional<http::Client>& base_client = DataHTTP ? DataHTTP : HTTP;
  http::ClientOptions options = base_client ? base_client->options() : http::ClientOptions{};
  auto resp = http::Client(cloudcall::Bounded(options, kDirectUploadTimeout)).Do(ctx, req);
  if (!resp) return base::Fail(UploadError(kCodeDirectUploadUnavailable, true, 0, resp.error()));

  int status = resp->status;
  if (status >= 200 && status <= 299) {
    std::string_view etag = base::TrimSpace(resp->HeaderValue("ETag"));
    while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
    while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
    if (etag.empty()) return base::Fail(UploadError(kCodeDirectUploadReceiptMissing, true));
    return Receipt{
        .PartNumber = op.PartNumber, .ETag = std::string(etag), .ByteLength = op.ContentLength};
  }
  if (status == 401) return base::Fail(UploadError(kCodeDirectUploadForbidden, false, status));
  if (status == 403) {
    if (op.ExpiresAt.After(now()))
      return base::Fail(UploadError(kCodeDirectUploadForbidden, false, status));
    return base::Fail(UploadError(kCodeUploadExpired, true, status));
  }
  bool retryable = status == 408 || status == 409 || status >= 500;
  return base::Fail(UploadError(kCodeDirectUploadFailed, retryable, status));
}

}  // namespace strovia::artifactsync
