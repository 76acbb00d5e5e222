// Credential forms that people paste from their terminals and configuration
// files: passwords given to database and remote-access clients on the
// command line, assignments to names in any letter case, API-key headers,
// keys of configuration files, connection strings and .pgpass lines.
//
// All of these rules came after findings were stored under the older rules,
// so they are deferred (see Rule::deferred) and come after every other rule.
// A rule's secret is the first of its groups that took part in the match.
#include <algorithm>
#include <cctype>
#include <string>

#include "core/base/text.h"
#include "core/redact/rules.h"

namespace strovia::redact::internal {
namespace {

// The value of a command-line option: quoted, or up to a blank or a shell
// operator.
#define OPTION_VALUE R"re((?:'([^'\r\n]+)'|"([^"\r\n]+)"|([^\s'"|;&]+)))re"
// Arguments before the option, within one command.
#define ARGUMENTS R"re((?:[ \t]+[^\s|;&]+){0,16}?)re"

// "mysql -uroot -pS3cret db" and "-p'S3cret'": the password follows -p with
// no blank (with a blank, -p asks for it and the next word is the database).
constexpr std::string_view kMySQLPassword =
    R"re(\b(?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mariadb|mariadb-dump))re" ARGUMENTS
    R"re([ \t]+-p)re" OPTION_VALUE;
// "sshpass -p S3cret ssh host", "sshpass -pS3cret".
constexpr std::string_view kSSHPassPassword =
    R"re(\bsshpass(?:[ \t]+-[^p\s]\S*(?:[ \t]+[^-\s]\S*)?){0,4}[ \t]+-p[ \t]*)re" OPTION_VALUE;
// "docker login -u me -p S3cret registry", "--password=S3cret".
constexpr std::string_view kRegistryLoginPassword =
    R"re(\b(?:docker|podman|nerdctl|buildah)[ \t]+login)re" ARGUMENTS
    R"re([ \t]+(?:-p|--password)(?:[ \t]+|=))re" OPTION_VALUE;
// "redis-cli -h cache -a S3cret".
constexpr std::string_view kRedisPassword =
    R"re(\bredis-cli)re" ARGUMENTS R"re([ \t]+(?:-a|--pass)[ \t]+)re" OPTION_VALUE;
// "ldapsearch -D cn=admin -w S3cret".
constexpr std::string_view kLDAPPassword =
    R"re(\bldap(?:search|modify|add|delete|whoami|passwd|compare|modrdn|exop))re" ARGUMENTS
    R"re([ \t]+-w[ \t]+)re" OPTION_VALUE;
// OpenSSL's pass phrase arguments: "-passin pass:S3cret", "-passout 'pass:x'".
constexpr std::string_view kOpenSSLPassword =
    R"re((?:^|[ \t])-pass(?:in|out)?[ \t]+["']?pass:([^\s'"]+))re";
// "htpasswd -b file user S3cret" and "htpasswd -nb user S3cret": with -n the
// file is left out.
constexpr std::string_view kHtpasswdPassword =
    R"re(\bhtpasswd[ \t]+(?:-[A-Zac-mo-z]*b[A-Zac-mo-z]*[ \t]+[^\s-]\S*|-[A-Za-z]*(?:nb|bn)[A-Za-z]*|-[A-Za-z]*n[A-Za-z]*b[A-Za-z]*|-[A-Za-z]*b[A-Za-z]*n[A-Za-z]*)[ \t]+[^\s-]\S*[ \t]+)re" OPTION_VALUE;
// "curl -uadmin:S3cret": the user and password joined to the option.
constexpr std::string_view kAttachedUserPassword =
    R"re((?:^|[ \t\r\n])-u[^\s:'"=-][^\s:'"]*:([^\s'"]+))re";
// "--password=S3cret", "--passwd='x'" of any command, psql and mysql among
// them, however short the value.
constexpr std::string_view kPasswordOption =
    R"re((?:^|[ \t\r\n])--(?:password|passwd|pass)=)re" OPTION_VALUE;

// Upper-case names the older rule for such assignments lacks: "DB_PASS",
// "MYSQL_PWD", "APP_ENCRYPTION_KEY", "GPG_PASSPHRASE". "PWD" alone is the
// working directory and no such name.
constexpr std::string_view kMoreSecretEnvNames =
    R"re(\b(?:[A-Z0-9]+_)*(?:[A-Z0-9]+_PASS|[A-Z0-9]+_PWD|PASSPHRASE|ENCRYPTION_KEY|SIGNING_KEY)["']?[ \t]*(?::=|[:=])[ \t]*)re"
    R"re((?:"([^"\r\n]+)"|'([^'\r\n]+)'|["']?([^\s'"`]*[^\s'"`.,;:)\]}>])))re";

// An assignment to a name in lower, snake, kebab, camel or Pascal case that
// ends in a secret word: "db_password = '...'", "client_secret: ...",
// "DbPassword=...", "authToken := ...". Not "==" (a comparison).
constexpr std::string_view kMixedCaseAssignment =
    R"re(\b(?:(?:[a-z0-9]+[_-])*(?:password|passwd|pwd|passphrase|secret|token|api[_-]?key|apikey|private[_-]?key|access[_-]?key|secret[_-]?key|encryption[_-]?key))re"
    R"re(|(?:[A-Za-z][A-Za-z0-9]*?)?(?:Password|Passwd|Pwd|Passphrase|Secret|Token|ApiKey|APIKey|PrivateKey|AccessKey|SecretKey|EncryptionKey)))re"
    R"re(["']?[ \t]*(?::=|[:=])[ \t]*)re"
    R"re((?:"([^"\r\n]+)"|'([^'\r\n]+)'|([^\s'"`=][^\s'"`]*[^\s'"`.,;:)\]}>]|[^\s'"`=.,;:)\]}>])))re";

// API-key headers as curl -H and request dumps print them, and as JSON
// holds them: "X-Api-Key: ...", {"x-api-key": "..."}.
constexpr std::string_view kAPIKeyHeader =
    R"re((?i)\b(?:x-api-key|api-key|x-auth-token|x-access-token)["']?[ \t]*:[ \t]*["']?([A-Za-z0-9._~+/=-]*[A-Za-z0-9_~+/-]))re";

// Quoted keys the older key rule lacks: "privateKey", "private_key",
// "passphrase", "passwd", "pwd", "db_pwd", "adminPwd".
constexpr std::string_view kMoreSecretKeys =
    R"re(\\?["'](?:[A-Za-z0-9_-]*(?:[Pp]rivate_?[Kk]ey|[Pp]assphrase|[Pp]asswd)|pwd|[A-Za-z0-9-]*_pwd|[A-Za-z0-9]*Pwd)\\?["'][ \t]*:[ \t]*)re"
    R"re((?:\\?"((?:[^"\\\r\n]|\\[^"\r\n])+)\\?"|'([^'\r\n]+)'))re";
// Docker's config.json: "auth": base64 of "user:password".
constexpr std::string_view kDockerAuth =
    R"re(\\?["']auth\\?["'][ \t]*:[ \t]*\\?["']([A-Za-z0-9+/]{8,}={0,2})\\?["'])re";

// The password of an ADO.NET or ODBC connection string: "...;Password=x;"
// or "Pwd=x;...". Values run to the next semicolon and may hold blanks.
#define CONNECTION_VALUE R"re((?:'([^'\r\n]*)'|"([^"\r\n]*)"|([^;'"\r\n]*[^;'"\s])))re"
constexpr std::string_view kConnectionStringPassword =
    R"re((?i)(?:;[ \t]*(?:password|pwd)[ \t]*=[ \t]*)re" CONNECTION_VALUE
    R"re(|\b(?:password|pwd)[ \t]*=[ \t]*)re" CONNECTION_VALUE R"re([ \t]*;))re";

// A line of PostgreSQL's password file, hostname:port:database:username:
// password, alone on its line or in quotes ("echo '...' >> ~/.pgpass"). A
// colon or backslash in the password is escaped with a backslash.
constexpr std::string_view kPgpassLine =
    R"re((?m)(?:^|['"])[ \t]*(?:[A-Za-z0-9_.-]+|\*):(?:[0-9]{1,5}|\*):[A-Za-z0-9_.*-]+:[A-Za-z0-9_.@*-]+:)re"
    R"re(((?:\\.|[^\s:\\'"])(?:\\.|[^\s\\'"])*)[ \t]*\r?(?:$|['"]))re";

#undef OPTION_VALUE
#undef ARGUMENTS
#undef CONNECTION_VALUE

bool LooksLikeOptionPassword(std::string_view value, std::string_view, std::string_view) {
  return !IsPlaceholderValue(value) && !IsOrdinaryValue(value, "password");
}

// "-u1000:1000" and "-uapp:app" are a user and group, as docker takes them.
bool LooksLikeAttachedPassword(std::string_view value, std::string_view match,
                               std::string_view text) {
  if (!LooksLikeOptionPassword(value, match, text)) return false;
  const size_t u = match.find("-u");
  const std::string_view name =
      match.substr(u + 2, static_cast<size_t>(value.data() - match.data()) - u - 3);
  const bool numeric =
      std::all_of(name.begin(), name.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) &&
      std::all_of(value.begin(), value.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
  return name != value && !numeric;
}

// Code passes variables under such names ("password=password",
// "token: authToken", "api_key=self.api_key"); a value in a configuration
// file is a literal. An unquoted value that is itself a name in snake or
// camel case, or holds a secret word, is taken for a variable.
bool LooksLikeMixedCaseSecret(std::string_view value, std::string_view match,
                              std::string_view text) {
  if (!LooksLikeAssignedSecret(value, match, text)) return false;
  const size_t at = static_cast<size_t>(value.data() - match.data());
  const char before = at > 0 ? match[at - 1] : '\0';
  if (before == '"' || before == '\'') return true;
  // YAML and prose write "password: reset"; a plain word after a colon is
  // no password there, as for the labelled values.
  const std::string_view op = base::TrimSpace(match.substr(0, at));
  if (!op.empty() && op.back() == ':' && !HasDigit(value) &&
      std::all_of(value.begin(), value.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
      })) {
    return false;
  }
  const bool identifier =
      !HasDigit(value.substr(0, 1)) && std::all_of(value.begin(), value.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
      });
  if (!identifier) return true;
  const std::string lower = base::ToLower(value);
  for (std::string_view word : {"pass", "pwd", "secret", "token", "key", "cred", "auth"}) {
    if (lower.find(word) != std::string::npos) return false;
  }
  bool camel = false;
  for (size_t i = 1; i < value.size(); ++i) {
    if (std::islower(static_cast<unsigned char>(value[i - 1])) &&
        std::isupper(static_cast<unsigned char>(value[i]))) {
      camel = true;
    }
  }
  return !camel && value.find('_') == std::string_view::npos;
}

// Docker's "auth" holds base64 of "user:password"; other "auth" keys hold a
// mode or a scheme.
bool LooksLikeDockerAuth(std::string_view value, std::string_view, std::string_view) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string decoded;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : value) {
    const int v = sextet(c);
    if (v < 0) break;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  const size_t colon = decoded.find(':');
  return colon != std::string::npos && colon > 0 && colon + 1 < decoded.size() &&
         std::all_of(decoded.begin(), decoded.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

bool LooksLikeConnectionPassword(std::string_view value, std::string_view match,
                                 std::string_view text) {
  if (IsPlaceholderValue(value) || IsOrdinaryValue(value, "password")) return false;
  const size_t at = static_cast<size_t>(value.data() - match.data());
  const char before = at > 0 ? match[at - 1] : '\0';
  if (before == '"' || before == '\'') return true;
  // "password = getpass();" and "pwd = process.cwd();" are code.
  return LooksLikeMixedCaseSecret(value, match, text);
}

bool LooksLikePgpassPassword(std::string_view value, std::string_view, std::string_view) {
  return base::RuneCount(value) >= 4 && !IsPlaceholderValue(value) &&
         !IsOrdinaryValue(value, "password");
}

}  // namespace

void AddCredentialFormRules(Profile& p) {
  p.credential_forms = p.rules.size();
  for (std::string_view pattern :
       {kMySQLPassword, kSSHPassPassword, kRegistryLoginPassword, kRedisPassword, kLDAPPassword,
        kOpenSSLPassword, kHtpasswdPassword, kPasswordOption}) {
    p.rules.push_back(
        MakeDeferredRule("command_line_password", "high", pattern, LooksLikeOptionPassword));
  }
  p.rules.push_back(MakeDeferredRule("command_line_password", "high", kAttachedUserPassword,
                                     LooksLikeAttachedPassword));
  p.rules.push_back(MakeDeferredRule("secret_env_assignment", "high", kMoreSecretEnvNames,
                                     LooksLikeAssignedSecret));
  p.rules.push_back(
      MakeDeferredRule("api_key_header", "high", kAPIKeyHeader, LooksLikeHeaderCredential));
  p.rules.push_back(
      MakeDeferredRule("secret_config_key", "high", kMoreSecretKeys, LooksLikeAssignedSecret));
  p.rules.push_back(
      MakeDeferredRule("secret_config_key", "high", kDockerAuth, LooksLikeDockerAuth));
  p.rules.push_back(MakeDeferredRule("connection_string_password", "high",
                                     kConnectionStringPassword, LooksLikeConnectionPassword));
  p.rules.push_back(
      MakeDeferredRule("pgpass_password", "high", kPgpassLine, LooksLikePgpassPassword));
  // Last: where a rule above reads the same value by its form (a key, a
  // connection string), its name is the more telling one.
  p.rules.push_back(MakeDeferredRule("secret_assignment", "high", kMixedCaseAssignment,
                                     LooksLikeMixedCaseSecret));
}

}  // namespace strovia::redact::internal
