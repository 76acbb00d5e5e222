// The exact rules an upload job rests on: the artifact description an
// initiate sends, the part size, the bookkeeping of the parts the cloud holds
// or this system sent, and which parts are still missing. Pure functions of
// a job (an ArtifactUpload row) and a plan; nothing here reads a file or
// talks to the network.
//
// A part of the job's AcknowledgedParts is valid when its number is above 0,
// its ETag is not empty and its checksum is 64 hexadecimal digits (either
// case); an entry that carries only a number is a placeholder (the cloud
// acknowledged the number without a receipt). A job never holds two entries
// of one number: every merge replaces or skips.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifactsync/client/records.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/sqlite/store.h"

namespace strovia::artifactsync::internal {

// Artifacts above this size go up in parts of it when no plan names one.
inline constexpr int64_t kDefaultPartSize = 5242880;

// The description an initiate sends for the job, with this machine's id:
// "parentGeneration" only for a parent above 0; "final" false only for a
// segment that is not a projection; "encoding" "utf-8" except for tar,
// octet-stream and SQLite snapshot bytes.
Manifest manifestForJob(std::string_view machine_id, const sqlite::ArtifactUpload& job);

// The plan's part size when above 0, else the job's when above 0, else
// 5 MiB for an artifact larger than 5 MiB, else 0 (one part holds it all).
int64_t effectivePartSize(int64_t plan_part_size, const sqlite::ArtifactUpload& job);

// Exactly 64 hexadecimal digits, either case.
bool validLocalChecksum(std::string_view checksum);

// The numbers of the job's valid parts.
std::set<int64_t> acknowledgedSet(const sqlite::ArtifactUpload& job);

// Each number above 0 without an entry gets a placeholder.
void mergeAcknowledgedNumbers(sqlite::ArtifactUpload& job, const std::vector<int>& numbers);

// Each receipt with a number above 0, a non-blank ETag and a valid checksum
// value is stored through upsertReceipt; the others are ignored.
void mergeAcknowledgedReceipts(sqlite::ArtifactUpload& job, const std::vector<Receipt>& receipts);

// Replaces the first entry of the part's number, or appends the part.
void upsertReceipt(sqlite::ArtifactUpload& job, sqlite::ArtifactUploadPart part);

// One receipt per valid part, in the job's order, with a "sha256" checksum.
std::vector<Receipt> receiptsForCompletion(const sqlite::ArtifactUpload& job);

// Whether every part the plan needs has a valid entry. The upload is
// multipart when the plan says so, the part size is above 0, or the plan
// has more than one operation; a multipart upload without a part size is
// never complete, and one of 0 bytes always is. Without a plan, pass a Plan
// that carries only the job's own part size.
bool completeSetReady(const sqlite::ArtifactUpload& job, const Plan& plan);

// The part numbers from 1 to the part count that have no valid entry,
// ascending; empty for a single-part upload (part size 0 and not
// "multipart"). A part size of 0 or less is replaced by the job's.
std::vector<int> missingParts(int64_t part_size, std::string_view upload_mode,
                              const sqlite::ArtifactUpload& job);

}  // namespace strovia::artifactsync::internal
