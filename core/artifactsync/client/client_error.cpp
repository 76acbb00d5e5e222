/*
 * Builds errors whose text is the code alone.
 */
#include "core/artifactsync/client/client_error.h"

namespace strovia::artifactsync {

base::Error NewClientError(ClientError ce, std::optional<base::Error> cause) {
  // Copied out first, because ce is moved into the payload below.
  std::string text = ce.Code.empty() ? std::string("artifact sync failed") : ce.Code;
  if (cause) return base::WithPayload(std::move(text), std::move(ce), *cause);
  return base::WithPayload(std::move(text), std::move(ce));
}

}  // namespace strovia::artifactsync
