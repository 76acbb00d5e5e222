/*
 * Matches an error's ClientError code exactly; an error that carries no ClientError gives false,
 * never a crash.
 */
#include "core/artifactsync/client/client_error_code.h"

#include "core/artifactsync/client/client_error.h"

namespace strovia::artifactsync {

bool IsCode(const base::Error& err, std::string_view code) {
  const ClientError* ce = base::As<ClientError>(err);
  return ce != nullptr && ce->Code == code;
}

}  // namespace strovia::artifactsync
