/*
 * Turns each artifact control call into one JSON exchange and its reply into a typed record. A
 * call builds its path and, where it has one, its body, lets DoJSON fill a wire struct, and hands
 * that struct to DecodePlan or DecodeStatus. A failed exchange returns before any decoding.
 * NewHTTPClient prepares the endpoint, token, transfer templates and clock that the calls read.
 */
#include "core/artifactsync/client/client.h"

#include <algorithm>
#include <cstring>

#include "core/artifactsync/client/wire.h"
#include "core/base/http/escape.h"
#include "core/base/http/url.h"
#include "core/base/text.h"

namespace strovia::artifactsync {

namespace {

constexpr std::string_view kArtifactsPath = "/v1/sync/artifacts";

// The reason travels as the cause, so the error's text stays the bare code. StatusCode is left at
// 0, which tells a refused plan from a 2xx reply that could not be decoded.
base::Error Protocol(std::string_view why) {
  return NewClientError(
      ClientError{.Code = kCodeControlProtocol, .Retryable = true, .Stage = kStagePlanning},
      base::NewError(std::string(why)));
}

// The id is trimmed and then escaped as one segment, so a slash inside it cannot add a path level:
// " a/b c " with "/resume" gives /v1/sync/artifacts/a%2Fb%20c/resume. The suffix goes in unescaped
// and brings its own slash.
std::string ArtifactPath(std::string_view artifact_id, std::string_view suffix = "") {
  return std::string(kArtifactsPath) + "/" + http::PathSegmentEscape(base::TrimSpace(artifact_id)) +
         std::string(suffix);
}

std::vector<Receipt> Receipts(std::vector<internal::ReceiptWire> wire) {
  std::vector<Receipt> out;
  out.reserve(wire.size());
  for (auto& r : wire)
    out.push_back(Receipt{.PartNumber = r.PartNumber,
                          .ETag = std::move(r.ETag),
                          .ByteLength = r.ByteLength,
                          .Checksum = std::move(r.Checksum)});
  return out;
}

}  // namespace

// Reading consumes the view: 10 bytes read through a 4-byte buffer come as 4, 4, 2 and then 0. An
// empty buffer also returns 0, so only a non-empty one can signal the end.
base::Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size());
  // With n at 0 either pointer may be null, which memcpy does not allow even for zero bytes.
  if (n > 0) std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

HTTPClient NewHTTPClient(std::string_view endpoint, std::string token,
                         std::optional<http::Client> base) {
  std::string_view trimmed = base::TrimSpace(endpoint);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  http::ClientOptions options = base ? base->options() : http::ClientOptions{};
  http::ClientOptions control = options;
  control.timeout = 10 * base::kSecond;
  // Transfers keep the base's own limits; a direct upload without one is
  // bounded by kDirectUploadTimeout.
  http::ClientOptions data = options;

  HTTPClient c;
  c.Endpoint = std::string(trimmed);
  c.Token = std::move(token);
  c.HTTP = http::Client(control);
  c.DataHTTP = http::Client(data);
  c.Now = [] { return base::Now().UTC(); };
  return c;
}

namespace internal {

// Takes the wire struct by value so its strings can be moved out. One malformed operation fails
// the whole plan; no partial plan is returned.
base::Result<Plan> DecodePlan(PlanWire wire) {
  // Resume, Complete, Status and Cancel build their paths from this id, so a plan without one
  // could not be carried on.
  if (base::TrimSpace(wire.Artifact.ArtifactID).empty())
    return base::Fail(Protocol("plan names no artifact"));
  // A plan that still needs its bytes must say where to put them.
  if (wire.Operations.empty() && wire.Artifact.State == "planned")
    return base::Fail(Protocol("planned artifact without operations"));

  Plan plan;
  plan.Operations.reserve(wire.Operations.size());
  for (size_t i = 0; i < wire.Operations.size(); ++i) {
    OperationWire& op = wire.Operations[i];
    // An absent part number passes and becomes 1 below, while an explicit 0 is refused. A content
    // length of 0 is accepted. The message counts operations from 1.
    if (base::TrimSpace(op.Operation).empty() || base::TrimSpace(op.URL).empty() ||
        op.ContentLength < 0 || (op.PartNumber && *op.PartNumber < 1))
      return base::Fail(Protocol(fmt::format("plan operation {} is malformed", i + 1)));
    plan.Operations.push_back(Operation{.Kind = std::move(op.Operation),
                                        .URL = std::move(op.URL),
                                        .Method = "PUT",
                                        .PartNumber = op.PartNumber.value_or(1),
                                        .ExpiresAt = op.ExpiresAt,
                                        .RequiredHeaders = std::move(op.RequiredHeaders),
                                        .ContentLength = op.ContentLength,
                                        .Checksum = std::move(op.Checksum),
                                        .ContentType = std::move(op.ContentType)});
  }
  plan.Artifact = std::move(wire.Artifact);
  plan.UploadMode = std::move(wire.UploadMode);
  plan.ExpiresAt = wire.ExpiresAt;
  plan.PartSize = wire.PartSize;
  plan.AcknowledgedPartNumbers = std::move(wire.AcknowledgedPartNumbers);
  plan.AcknowledgedParts = Receipts(std::move(wire.AcknowledgedPartReceipts));
  return plan;
}

// Unlike DecodePlan this refuses nothing: even a blank artifact id is passed on.
artifactsync::Status DecodeStatus(StatusWire wire) {
  artifactsync::Status st;
  st.Artifact = std::move(wire.Artifact);
  st.AcknowledgedPartNumbers = std::move(wire.AcknowledgedPartNumbers);
  st.AcknowledgedParts = Receipts(std::move(wire.AcknowledgedPartReceipts));
  st.Processing =
      ProcessingStatus{.Status = std::move(wire.Processing.Status),
                       .LexicalReady = wire.Processing.LexicalReady,
                       .SemanticReady = wire.Processing.SemanticReady,
                       .SemanticModelVersion = std::move(wire.Processing.SemanticModelVersion)};
  // Error stays unset when the reply carries none, so its presence alone tells the caller that the
  // server reported a failure.
  if (wire.Error) {
    st.Error = SafeError{.Code = std::move(wire.Error->Code),
                         .Retryable = wire.Error->Retryable,
                         .Stage = std::move(wire.Error->Stage),
                         .ArtifactID = std::move(wire.Error->ArtifactID),
                         .Generation = wire.Error->Generation};
  }
  return st;
}

}  // namespace internal

base::Result<Plan> HTTPClient::Initiate(const base::Context& ctx, const Manifest& manifest,
                                        std::string_view idempotency_key) {
  internal::InitiateBody body{.Manifest = manifest};
  internal::PlanWire reply;
  TRY(DoJSON(ctx, "POST", kArtifactsPath, &body, idempotency_key, &reply, /*collection=*/true));
  return internal::DecodePlan(std::move(reply));
}

base::Result<Plan> HTTPClient::Resume(const base::Context& ctx, std::string_view artifact_id,
                                      const std::vector<int>& missing_part_numbers,
                                      std::string_view idempotency_key) {
  internal::ResumeBody body{.MissingPartNumbers = missing_part_numbers};
  internal::PlanWire reply;
  TRY(DoJSON(ctx, "POST", ArtifactPath(artifact_id, "/resume"), &body, idempotency_key, &reply,
             false));
  // The same checks as for Initiate apply, so a resumed artifact still in state "planned" must
  // come with operations.
  return internal::DecodePlan(std::move(reply));
}

base::Result<artifactsync::Status> HTTPClient::Complete(const base::Context& ctx,
                                                        std::string_view artifact_id,
                                                        const std::vector<Receipt>& parts,
                                                        std::string_view idempotency_key) {
  internal::CompleteBody body{.Parts = parts};
  internal::StatusWire reply;
  TRY(DoJSON(ctx, "POST", ArtifactPath(artifact_id, "/complete"), &body, idempotency_key, &reply,
             false));
  // Success here means only that the reply was decoded; the outcome is in Artifact.State and
  // Error.
  return internal::DecodeStatus(std::move(reply));
}

base::Result<artifactsync::Status> HTTPClient::Status(const base::Context& ctx,
                                                      std::string_view artifact_id) {
  internal::StatusWire reply;
  // DoJSON deduces Body from this argument, which a bare nullptr would not allow. None also
  // compiles the encoder out.
  TRY(DoJSON(ctx, "GET", ArtifactPath(artifact_id), static_cast<const None*>(nullptr), "", &reply,
             false));
  return internal::DecodeStatus(std::move(reply));
}

base::Result<artifactsync::Status> HTTPClient::Cancel(const base::Context& ctx,
                                                      std::string_view artifact_id,
                                                      std::string_view idempotency_key) {
  internal::StatusWire reply;
  TRY(DoJSON(ctx, "POST", ArtifactPath(artifact_id, "/cancel"), static_cast<const None*>(nullptr),
             idempotency_key, &reply, false));
  return internal::DecodeStatus(std::move(reply));
}

}  // namespace strovia::artifactsync
