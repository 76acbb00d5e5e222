/*
 * Carries out one request: validation and the context check come before the transport is touched,
 * and each error is prefixed with the method and DisplayURL's form, which leaves out user info and
 * query.
 */
#include "core/base/http/http.h"
#include "core/base/http/transport.h"
#include "core/base/text.h"

namespace strovia::http {

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) const {
  std::string where = fmt::format("{} {}", req.method, base::Quote(DisplayURL(req.url)));
  if (base::Status st = ValidateRequest(req); !st) return base::Fail(base::Wrap(st.error(), where));
  if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err().error(), where));
  Transport& transport = options_.transport ? *options_.transport : DefaultTransport();
  auto resp = transport.RoundTrip(ctx, req, options_);
  if (!resp) return base::Fail(base::Wrap(resp.error(), where));
  return resp;
}

}  // namespace strovia::http
