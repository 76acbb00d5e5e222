// The upload consent: when the user agreed to back up the agents' source
// files and which source roots that agreement covers, kept as
// "consent.json" in the data directory.
//
//   auto rec = consent::Load(data_dir);
//   if (!rec && base::Is(rec.error(), consent::ErrConsentNotRecorded)) { /* no consent */ }
//   if (rec && rec->Covers(root)) { ... }
//
// Nothing here keeps state or takes a lock. A save replaces the whole file
// with one rename, so readers in other processes see the old or the new
// record and the last writer wins. A missing record is the absence of
// consent, never damage; an unreadable, unparsable or invalid file is an
// error for every caller and is never repaired here. Nothing in the system
// deletes the record: its presence marks a machine that once consented.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/json/record.h"
#include "core/base/time.h"

namespace strovia::consent {

inline constexpr std::string_view kFileName = "consent.json";

// "upload consent not recorded": consent.json does not exist.
extern const base::Error ErrConsentNotRecorded;

struct Record {
  int64_t Version = 0;     // written as at least 1; a stored value below 1 is invalid
  base::Time ConsentedAt;  // a stored zero time is invalid
  // Trimmed, blank entries dropped, sorted by bytes; duplicates stay.
  std::vector<std::string> SourceRoots;

  // Whether the consent covers exactly this root: the trimmed root equals a
  // stored entry byte for byte. A root never covers the directories below it.
  bool Covers(std::string_view source_root) const;

  friend bool operator==(const Record&, const Record&) = default;
};

constexpr auto JsonFields(const Record*) {
  return std::tuple{
      json::Field{"version", &Record::Version}, json::Field{"consentedAt", &Record::ConsentedAt},
      json::Field{"sourceRoots", &Record::SourceRoots},  // [] when empty
  };
}

// The data directory joined with "consent.json".
std::string Path(std::string_view data_dir);

// Reads and validates the record. Errors: ErrConsentNotRecorded itself when
// the file does not exist; "read consent record: ..."; "parse consent record:
// ..."; "invalid consent record at <path>" when the version is below 1 or the
// consent time is zero. A valid record is returned as stored.
base::Result<Record> Load(std::string_view data_dir);

// Writes the record atomically (a temporary sibling of its own, flushed,
// renamed; mode 0600, directories 0700): a version below 1 is written as 1, a
// zero consent time as the clock's time in UTC, the roots normalised as Record says; `record`
// itself is not changed. Errors: "create data dir: ...", "encode consent
// record: ...", "write consent record: ...", "commit consent record: ...". A
// failed Save removes its temporary file and leaves the previous file in
// place.
base::Status Save(std::string_view data_dir, const Record& record,
                  const base::Clock& clock = base::SystemClock());

}  // namespace strovia::consent
