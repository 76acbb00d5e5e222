/*
 * Puts a question with its context to a Responses API and turns the reply into an Answer. Ask
 * drives the exchange: AskOnce fills the request records, checks the request and its URL, sends it
 * and sorts out failures, and parseOpenAIAnswer decodes a successful body in two stages, first the
 * API's envelope and then the JSON object the model wrote inside it. Ask then checks the citations
 * and may run AskOnce again with the failure quoted. The JsonFields overloads tie record members
 * to JSON keys, so a new member needs an entry there. Calls read the configuration and the HTTP
 * client but keep no results between them.
 */
#include "core/llm/openai.h"

#include <stdlib.h>

#include <optional>
#include <tuple>
#include <vector>

#include "core/base/json/json.h"
#include "core/base/text.h"
#include "core/llm/endpoint.h"
#include "core/llm/validate.h"

namespace strovia::llm {

// The extern declaration in the header gives this const object external linkage, so other files
// refer to this one object and can test for it by identity.
const base::Error ErrMissingAPIKey =
    base::NewSentinel("OPENAI_API_KEY or STROVIA_OPENAI_API_KEY is required for ask");

namespace {

// ---- wire records ----

struct openAIInputMessage {
  std::string role;
  std::string content;
};
// The pointer is unnamed and never read: its type alone picks the overload. The tuple pairs each
// JSON key with the member that holds its value, and the other records follow the same pattern.
constexpr auto JsonFields(const openAIInputMessage*) {
  using T = openAIInputMessage;
  return std::tuple{json::Field{"role", &T::role}, json::Field{"content", &T::content}};
}

struct openAITextFormat {
  std::string type;
  std::string name;
  std::string description;
  bool strict = false;
  // Holds finished JSON text that goes into the request as an object, not as a quoted string.
  json::RawJSON schema;
};
constexpr auto JsonFields(const openAITextFormat*) {
  using T = openAITextFormat;
  return std::tuple{json::Field{"type", &T::type}, json::Field{"name", &T::name},
                    json::Field{"description", &T::description}, json::Field{"strict", &T::strict},
                    json::Field{"schema", &T::schema}};
}

struct openAITextConfig {
  openAITextFormat format;
};
constexpr auto JsonFields(const openAITextConfig*) {
  return std::tuple{json::Field{"format", &openAITextConfig::format}};
}

struct openAIResponsesRequest {
  std::string model;
  std::vector<openAIInputMessage> input;
  openAITextConfig text;
  bool store = false;
  int64_t max_output_tokens = 0;
};
constexpr auto JsonFields(const openAIResponsesRequest*) {
  using T = openAIResponsesRequest;
  return std::tuple{json::Field{"model", &T::model}, json::Field{"input", &T::input},
                    json::Field{"text", &T::text}, json::Field{"store", &T::store},
                    json::Field{"max_output_tokens", &T::max_output_tokens}};
}

// The type decides which member counts: parseOpenAIAnswer reads refusal for a "refusal" part and
// text for an "output_text" or untyped one.
struct openAIOutputContent {
  std::string type;
  std::string text;
  std::string refusal;
};
constexpr auto JsonFields(const openAIOutputContent*) {
  using T = openAIOutputContent;
  return std::tuple{json::Field{"type", &T::type}, json::Field{"text", &T::text},
                    json::Field{"refusal", &T::refusal}};
}

struct openAIOutputItem {
  std::string type;
  std::vector<openAIOutputContent> content;
};
constexpr auto JsonFields(const openAIOutputItem*) {
  using T = openAIOutputItem;
  return std::tuple{json::Field{"type", &T::type}, json::Field{"content", &T::content}};
}

struct openAIResponseError {
  std::string message;
  std::string type;
  // A string only. An error whose code is a number, such as 7, fails to decode as a whole, and
  // AskOnce then reports the raw body in place of the message.
  std::string code;
};
constexpr auto JsonFields(const openAIResponseError*) {
  using T = openAIResponseError;
  return std::tuple{json::Field{"message", &T::message}, json::Field{"type", &T::type},
                    json::Field{"code", &T::code}};
}

// The answer text can arrive in either of two places: output_text, which is preferred, or the
// parts inside output.
struct openAIResponsesResponse {
  std::string output_text;
  std::vector<openAIOutputItem> output;
  std::optional<openAIResponseError> error;  // absent and null alike
};
constexpr auto JsonFields(const openAIResponsesResponse*) {
  using T = openAIResponsesResponse;
  return std::tuple{json::Field{"output_text", &T::output_text}, json::Field{"output", &T::output},
                    json::Field{"error", &T::error}};
}

struct structuredCitation {
  std::string session_id;
  int64_t msg_start = 0;
  int64_t msg_end = 0;
};
constexpr auto JsonFields(const structuredCitation*) {
  using T = structuredCitation;
  return std::tuple{json::Field{"session_id", &T::session_id},
                    json::Field{"msg_start", &T::msg_start}, json::Field{"msg_end", &T::msg_end}};
}

// The object the model itself writes. Its keys must agree with stroviaAnswerSchema, which is sent
// with each request, and with the field name quoted in the developer instruction.
struct structuredAnswer {
  std::string answer;
  std::vector<structuredCitation> citations;
  bool insufficient_context = false;
};
constexpr auto JsonFields(const structuredAnswer*) {
  using T = structuredAnswer;
  return std::tuple{json::Field{"answer", &T::answer}, json::Field{"citations", &T::citations},
                    json::Field{"insufficient_context", &T::insufficient_context}};
}

// ---- fixed texts ----

constexpr std::string_view stroviaAnswerSchema =
    R"({"type":"object","additionalProperties":false,)"
    R"("required":["answer","citations","insufficient_context"],"properties":{)"
    R"("answer":{"type":"string","description":"Markdown answer or a concise refusal."},)"
    R"("citations":{"type":"array","items":{"type":"object","additionalProperties":false,)"
    R"("required":["session_id","msg_start","msg_end"],"properties":{)"
    R"("session_id":{"type":"string"},"msg_start":{"type":"integer"},"msg_end":{"type":"integer"}}}},)"
    R"("insufficient_context":{"type":"boolean",)"
    R"("description":"True when the supplied context is insufficient to answer safely."}}})";

constexpr std::string_view openAIDeveloperInstruction =
    "You are Strovia's local archive answerer. Answer only from the supplied redacted context. "
    "Every factual claim must be supported by one or more supplied Strovia message-range "
    "citations. "
    "If the context is insufficient, set insufficient_context=true and put a short refusal in "
    "answer. "
    "Never reveal or reconstruct secrets. Return only the requested JSON object.";

constexpr std::string_view kRedactedKey = "[REDACTED:openai_key]";

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A given URL is kept as given, only its trailing "/" removed.
std::string BaseURLOrDefault(std::string_view raw) {
  // Trimming only decides whether the URL is blank; the untrimmed text is what gets used. A
  // leading blank therefore survives and makes the request check fail later.
  return TrimTrailingSlashes(base::TrimSpace(raw).empty() ? kDefaultBaseURL : raw);
}

// Both texts go in unchanged, so the context must already be redacted when it gets here.
std::string openAIUserPrompt(const Prompt& prompt) {
  return "Question:\n" + prompt.Question + "\n\nRedacted Strovia context:\n" + prompt.Context;
}

// A null pointer means the first attempt and gives the fixed instruction alone. On a retry the
// validation message is appended, so the model learns which citation was refused.
std::string DeveloperInstruction(const base::Error* previous_failure) {
  std::string out(openAIDeveloperInstruction);
  if (previous_failure != nullptr) {
    out += "\nPrevious output failed Strovia citation validation: ";
    out += previous_failure->message();
    out += ". Retry with valid in-scope citations or mark insufficient_context=true.";
  }
  return out;
}

// Expects the body of a 2xx reply. An API error in it wins over any output beside it, and a
// failure in either decoding stage gets its own prefix, so the message shows which layer was
// malformed.
base::Result<Answer> parseOpenAIAnswer(std::string_view body) {
  openAIResponsesResponse resp;
  if (base::Status st = json::Unmarshal(body, resp); !st)
    return base::Fail(base::Wrap(st.error(), "decode OpenAI response"));
  // Tests for presence, not content: an empty object "{}" also fails, with an empty message after
  // the colon.
  if (resp.error) return base::Fail(base::Errorf("OpenAI error: {}", resp.error->message));

  std::string output(base::TrimSpace(resp.output_text));
  // The text is already trimmed, so an output_text of " " falls through to the output list as
  // well.
  if (output.empty()) {
    for (const openAIOutputItem& item : resp.output) {
      // An item without a type counts as a message; others, such as "reasoning", are skipped with
      // all their parts.
      if (!item.type.empty() && item.type != "message") continue;
      for (const openAIOutputContent& part : item.content) {
        if (part.type == "refusal") {
          if (base::TrimSpace(part.refusal).empty()) continue;
          // A refusal ends decoding at once and drops any text gathered so far. Marking it
          // insufficient makes Ask return it without a citation check or a second request.
          return Answer{.Markdown = part.refusal, .Citations = {}, .InsufficientContext = true};
        }
        // Parts are joined with nothing between them, because one JSON object may be split across
        // several parts and a separator could break it.
        if (part.type == "output_text" || part.type.empty()) output += part.text;
      }
    }
  }
  if (base::TrimSpace(output).empty())
    return base::Fail(base::Errorf("OpenAI response had no output text"));

  structuredAnswer structured;
  if (base::Status st = json::Unmarshal(output, structured); !st)
    return base::Fail(base::Wrap(st.error(), "decode structured answer"));
  Answer answer;
  answer.Markdown = std::string(base::TrimSpace(structured.answer));
  // The session id is trimmed so that " s1 " can match "s1" in the prompt's scope. The message
  // numbers are copied unchecked; Ask validates them.
  for (const structuredCitation& c : structured.citations) {
    answer.Citations.push_back(
        {std::string(base::TrimSpace(c.session_id)), c.msg_start, c.msg_end});
  }
  answer.InsufficientContext = structured.insufficient_context;
  return answer;
}

}  // namespace

base::Result<Config> ConfigFromEnv() {
  return ConfigFromEnv([](const char* name) {
    // getenv returns null for an unset variable, and building a std::string from null is
    // undefined, so null becomes "" here.
    const char* v = getenv(name);
    return std::string(v == nullptr ? "" : v);
  });
}

// The parameter hides the C library's getenv, so each lookup in this body goes through the
// caller's function.
base::Result<Config> ConfigFromEnv(const std::function<std::string(const char*)>& getenv) {
  Config config;
  config.APIKey = std::string(base::TrimSpace(getenv("STROVIA_OPENAI_API_KEY")));
  if (config.APIKey.empty()) config.APIKey = std::string(base::TrimSpace(getenv("OPENAI_API_KEY")));
  if (config.APIKey.empty()) return base::Fail(ErrMissingAPIKey);
  config.Model = std::string(base::TrimSpace(getenv("STROVIA_ASK_MODEL")));
  if (config.Model.empty()) config.Model = kDefaultModel;
  config.BaseURL = TrimTrailingSlashes(base::TrimSpace(getenv("STROVIA_OPENAI_BASE_URL")));
  if (config.BaseURL.empty()) config.BaseURL = kDefaultBaseURL;
  return config;
}

base::Result<OpenAIProvider> NewOpenAIProvider(std::string_view api_key, std::string_view model,
                                               std::string_view base_url) {
  if (base::TrimSpace(api_key).empty()) return base::Fail(ErrMissingAPIKey);
  Config config;
  config.APIKey = std::string(api_key);
  config.Model = base::TrimSpace(model).empty() ? std::string(kDefaultModel) : std::string(model);
  config.BaseURL = BaseURLOrDefault(base_url);
  return OpenAIProvider(std::move(config));
}

// TRY passes a failed request straight to the caller. Only a failed citation check leads to the
// second attempt.
base::Result<Answer> OpenAIProvider::Ask(const base::Context& ctx, const Prompt& prompt) const {
  if (base::TrimSpace(config_.APIKey).empty()) return base::Fail(ErrMissingAPIKey);
  Answer answer = TRY(AskOnce(ctx, prompt, nullptr));
  // An answer that admits insufficient context, or a prompt without a scope to check against, is
  // returned as it is, citations included.
  if (answer.InsufficientContext || prompt.ContextCitations.empty()) return answer;
  base::Status first = ValidateAnswerCitations(answer, prompt.ContextCitations);
  if (first) return answer;

  // The pointer refers into first, which must stay alive until this call returns.
  answer = TRY(AskOnce(ctx, prompt, &first.error()));
  if (answer.InsufficientContext) return answer;
  base::Status second = ValidateAnswerCitations(answer, prompt.ContextCitations);
  if (second) return answer;
  // Returned as a success, not an error. The citations are left empty so that none that failed
  // validation reach the caller, and the text quotes the second failure, not the first.
  return Answer{
      .Markdown = fmt::format("I do not have enough grounded Strovia context to answer safely. "
                              "Citation validation failed: {}",
                              second.error().message()),
      .Citations = {},
      .InsufficientContext = true,
  };
}

base::Result<Answer> OpenAIProvider::AskOnce(const base::Context& ctx, const Prompt& prompt,
                                             const base::Error* previous_failure) const {
  openAIResponsesRequest payload;
  payload.model = config_.Model;
  payload.input = {{"developer", DeveloperInstruction(previous_failure)},
                   {"user", openAIUserPrompt(prompt)}};
  payload.text.format = {
      .type = "json_schema",
      .name = "strovia_grounded_answer",
      .description = "A grounded Strovia archive answer with message-range citations.",
      .strict = true,
      .schema = {std::string(stroviaAnswerSchema)}};
  payload.store = false;
  // A reply that hits this limit stops in the middle of its JSON and ends up as a "decode
  // structured answer" failure.
  payload.max_output_tokens = 1200;
  auto body = json::Marshal(payload);
  if (!body) return base::Fail(base::Wrap(body.error(), "encode OpenAI request"));

  // The encoded body is moved into the request, so body must not be read after this point.
  http::Request req{
      .method = "POST",
      .url = config_.BaseURL + "/responses",
      .headers = {{"Authorization", "Bearer " + config_.APIKey},
                  {"Content-Type", "application/json"}},
      .body = std::move(*body),
      .max_response_bytes = kMaxReplyBytes,
  };
  // The key is never quoted by the checks; the rest of the message is safe.
  if (base::Status st = http::ValidateRequest(req); !st)
    return base::Fail(base::Wrap(st.error(), "create OpenAI request"));
  // The key travels in the clear over http: only to this machine.
  if (base::Status st = CheckAnswerModelURL(req.url); !st)
    return base::Fail(base::Wrap(st.error(), "create OpenAI request"));
  auto resp = http_.Do(ctx, req);
  if (!resp) {
    // ErrBodyRead means the reply had begun and then broke off; other failures are reported as
    // failures of the call itself.
    if (base::Is(resp.error(), http::ErrBodyRead))
      return base::Fail(base::Wrap(resp.error(), "read OpenAI response"));
    return base::Fail(base::Wrap(resp.error(), "call OpenAI responses API"));
  }

  // A reply may echo what it was sent; the key never reaches an error text.
  auto scrub = [&](std::string_view text) {
    return base::ReplaceAll(text, config_.APIKey, kRedactedKey);
  };
  if (resp->status < 200 || resp->status > 299) {
    // The trimmed body is the fallback detail. It gives way to the API's own message only when the
    // body decodes and that message is not empty, so an HTML error page is still reported.
    std::string detail(base::TrimSpace(resp->body));
    openAIResponsesResponse decoded;
    if (json::Unmarshal(resp->body, decoded) && decoded.error && !decoded.error->message.empty())
      detail = decoded.error->message;
    return base::Fail(
        base::Errorf("OpenAI responses API returned {}: {}", resp->status, scrub(detail)));
  }
  auto answer = parseOpenAIAnswer(resp->body);
  // Errors from decoding can quote the reply. The error is rebuilt from its scrubbed text only
  // when the key occurs in it, because rebuilding loses the wrapped cause; otherwise the original
  // passes through.
  if (!answer && base::Contains(answer.error().message(), config_.APIKey))
    return base::Fail(base::NewError(scrub(answer.error().message())));
  return answer;
}

}  // namespace strovia::llm
