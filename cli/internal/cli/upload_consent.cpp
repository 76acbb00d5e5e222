/*
 * Gates uploads on a recorded consent: only the not-recorded error gains the advice to run init,
 * while any other load failure passes through unchanged.
 */
#include "cli/internal/cli/upload_consent.h"

#include "core/consent/record.h"

namespace strovia::cli {

base::Status requireUploadConsent(std::string_view data_dir) {
  auto record = consent::Load(data_dir);
  if (record) return base::Ok();
  if (base::Is(record.error(), consent::ErrConsentNotRecorded)) {
    return base::Fail(base::WrapMessage(
        "upload consent required: run strovia init before uploading", record.error()));
  }
  return base::Fail(record.error());
}

}  // namespace strovia::cli
