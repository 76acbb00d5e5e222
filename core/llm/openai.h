// The answer model client: one question with its redacted context put to an
// OpenAI-compatible Responses API ("<base URL>/responses"), the reply read
// as a strict JSON answer with message-range citations.
//
// When the prompt offers context citations and the model cites outside them,
// the client asks once more with the failure named in its instruction; when
// that answer fails too, the call succeeds with a fixed refusal. So a call
// makes at most two requests.
//
// The API key travels only in the Authorization header, over https or, to a
// model server on this machine, plain http (endpoint.h): a base URL with
// plain http to any other host fails the request before anything is sent.
// Redirects are never followed. The key is never part of an error text (a
// reply that echoes it has it replaced by "[REDACTED:openai_key]").
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/http/http.h"
#include "core/llm/answer.h"

namespace strovia::llm {

// "OPENAI_API_KEY or STROVIA_OPENAI_API_KEY is required for ask"; callers
// test for it by identity (the MCP ask tool then answers offline).
extern const base::Error ErrMissingAPIKey;

inline constexpr std::string_view kDefaultModel = "gpt-5";
inline constexpr std::string_view kDefaultBaseURL = "https://api.openai.com/v1";
// Every request's bound: connecting, sending and reading the reply.
inline constexpr base::Duration kRequestTimeout = 60 * base::kSecond;
// Replies are read up to this many bytes; the rest is not read.
inline constexpr int64_t kMaxReplyBytes = 4194304;

struct Config {
  std::string APIKey;
  std::string Model;
  std::string BaseURL;  // without a trailing "/"
};

// Reads the environment once: the key from STROVIA_OPENAI_API_KEY, else
// OPENAI_API_KEY (each trimmed; both blank fails with ErrMissingAPIKey and
// nothing else is read); the model from STROVIA_ASK_MODEL (trimmed, default
// kDefaultModel); the base URL from STROVIA_OPENAI_BASE_URL (trimmed, every
// trailing "/" removed, default kDefaultBaseURL when that leaves nothing).
base::Result<Config> ConfigFromEnv();
// The same over a lookup that returns "" for an unset variable.
base::Result<Config> ConfigFromEnv(const std::function<std::string(const char*)>& getenv);

class OpenAIProvider final : public Provider {
 public:
  // See Provider::Ask. Fails with ErrMissingAPIKey when the key is blank;
  // request failures are worded "encode OpenAI request: %w", "create OpenAI
  // request: %w", "call OpenAI responses API: %w" (transport, timeout,
  // cancelled context), "read OpenAI response: %w", "OpenAI responses API
  // returned %d: %s", "decode OpenAI response: %w", "OpenAI error: %s",
  // "OpenAI response had no output text" and "decode structured answer: %w".
  // A failure of the second request ends the call with that failure.
  base::Result<Answer> Ask(const base::Context& ctx, const Prompt& prompt) const override;

  const Config& config() const { return config_; }

 private:
  friend base::Result<OpenAIProvider> NewOpenAIProvider(std::string_view api_key,
                                                        std::string_view model,
                                                        std::string_view base_url);
  explicit OpenAIProvider(Config config)
      : config_(std::move(config)), http_({.timeout = kRequestTimeout}) {}

  base::Result<Answer> AskOnce(const base::Context& ctx, const Prompt& prompt,
                               const base::Error* previous_failure) const;

  Config config_;
  http::Client http_;
};

// A blank key (after trimming) fails with ErrMissingAPIKey, otherwise the key
// is kept unchanged; a blank model becomes kDefaultModel, otherwise it is
// kept unchanged; a blank base URL becomes kDefaultBaseURL, and the chosen
// URL loses every trailing "/". The URL is checked only when a request is
// built.
base::Result<OpenAIProvider> NewOpenAIProvider(std::string_view api_key, std::string_view model,
                                               std::string_view base_url);

}  // namespace strovia::llm
