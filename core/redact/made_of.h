// What a value is made of: words, or random characters. The one judgement
// every rule asks before it takes an unquoted value for a name in code,
// before the entropy rule takes a run for a token, and before a found value
// is spread over the rest of its session. Internal to the redact package.
#pragma once

#include <string_view>

namespace strovia::redact::internal {

// Whether `lower` (lower-case ASCII letters) is a word: of the English word
// list built in (word_table.inc, a common ending taken off), a name that code
// and its tools use ("cfg", "ctx", "npm", "ossl"), or two or three such
// words run together ("certstatus", "hostname").
bool IsWord(std::string_view lower);
// Whether `lower` is one word of the list or of code's names, an ending
// taken off or not, and not words run together.
bool InWordList(std::string_view lower);

enum class Makeup {
  kPlaceholder,  // stands where a secret goes: "password", "changeme", "xxx", "<token>", "${VAR}"
  kWords,        // pieces of words: a name, a path, a link, a phrase
  kRandom,       // anything else: letters that spell no words, or symbols among them
};

// Splits `value` into pieces at case changes ("dbPassword", "HTTPServer"),
// at digits and at "_", "-", ".", "/", ":", "@", "\", "~", "+", "=" and
// blanks; a value that holds any other symbol ("&", "#", "!", "$", "%") is no
// name and so not made of words. It is made of words when nearly all of its
// letters lie in pieces that are words (a path may hold one package name
// the list lacks), and random otherwise.
Makeup MadeOf(std::string_view value);

inline bool IsMadeOfWords(std::string_view value) { return MadeOf(value) == Makeup::kWords; }

// A run the entropy rule matched that is a name and no token: a path, a
// link's path, a dotted, snake-case or camel-case name made of words, with
// any hexadecimal ids it holds between separators ("BOOST_QVM_49C5A1042AEF"
// of a header guard, "graceful-fs-npm-4.2.11-24bb648a68") left out.
bool IsNameOfWords(std::string_view run);

// An expression of code where a value could stand: a name, a member path
// ("self.api_key", "process.env.TOKEN", "cfg->pw", "Config::KEY"), or a call
// or index of one ("getpass()", "os.environ['X']"), whose names are made of
// words (or are short, as "pw" and "cfg" are) and whose first name holds no
// digit. "hunter2.hunter2", "K8s.Pr0d.Key" and "ekWLct13rEMU" are no code.
bool LooksLikeCode(std::string_view value);

// A placeholder: a template or variable ("${VAR}", "$TOKEN", "{{ x }}",
// "<token>", "%s"), a mask ("***", "xxxx"), or a word that documentation and
// examples write where a credential goes ("password", "changeme", "secret",
// "your-api-key-here").
bool IsPlaceholder(std::string_view value);

// A value of credential strength: random characters (not words, not a
// placeholder), at least 8 characters, mixing classes of characters as a
// generated secret or a chosen password does. Only such values are spread
// over a session once found.
bool IsCredentialStrength(std::string_view value);

}  // namespace strovia::redact::internal
