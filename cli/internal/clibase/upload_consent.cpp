#include "cli/internal/clibase/upload_consent.h"

#include "core/consent/record.h"

namespace strovia::clibase {

base::Status requireUploadConsent(std::string_view data_dir) {
  auto record = consent::Load(data_dir);
  if (record) return base::Ok();
  if (base::Is(record.error(), consent::ErrConsentNotRecorded)) {
    // `sync enable --confirm` is what records the consent; `init` never does.
    return base::Fail(
        base::WrapMessage("upload consent required: review and confirm with strovia sync enable "
                          "--confirm before uploading",
                          record.error()));
  }
  return base::Fail(record.error());
}

}  // namespace strovia::clibase
