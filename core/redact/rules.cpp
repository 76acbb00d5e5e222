// The scanner's one table of rules: what each finds, under which id and
// severity, at which level and where its findings count (messages, or
// paths and ids too). The older rules come first and keep their ids,
// patterns and order; the rules added later are deferred (see
// Rule::deferred).
#include "core/redact/rules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <initializer_list>
#include <string>

#include "core/base/text.h"
#include "core/redact/key_words.h"

namespace strovia::redact::internal {
namespace {

// A PEM block holding a private key: an RFC 7468 boundary line "-----BEGIN "
// whose label is any run of capitals and blanks ending in "PRIVATE KEY",
// through the nearest END boundary of the same shape.
constexpr std::string_view kPEM =
    R"((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----)";
// OpenAI secret keys, including project keys.
constexpr std::string_view kOpenAI = R"(\bsk-(?:proj-)?[A-Za-z0-9_-]{20,}\b)";
// AWS access key ids: long-term (AKIA) and temporary session (ASIA) keys.
constexpr std::string_view kAWS = R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)";
constexpr std::string_view kJWT =
    R"(\b[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{20,}\b)";
constexpr std::string_view kAssignment =
    R"((?i)\b(?:api[_-]?key|token|secret|password)\s*=\s*['"]?[^'"\s]{12,})";
constexpr std::string_view kStrictAssignment =
    R"((?i)\b(?:api[_-]?key|access[_-]?token|token|secret|password|credential)\s*[:=]\s*['"]?[^'"\s]{8,})";
constexpr std::string_view kEntropyStandard = R"(\b[A-Za-z0-9_/\+=-]{32,}\b)";
constexpr std::string_view kEntropyStrict = R"(\b[A-Za-z0-9_/\+=-]{24,}\b)";

// Tokens whose prefix names the service that issued them, as data: each row
// is a rule of its own, so the marker tells the reader what kind of
// credential was there. A prefix alone is not enough: each also needs the
// length of the real token, which keeps identifiers that merely start the
// same way out.
//
// Anthropic keys ("sk-ant-...") have the shape of an OpenAI key and are that
// rule's findings: findings are stored and acknowledged under "openai_key",
// and a rule of their own would make every one of them new again.
struct VendorToken {
  std::string_view id;
  std::string_view severity;
  std::string_view pattern;
  std::string_view needles;
  int group = 0;
  Accept accept = nullptr;
  WindowsOf windows = nullptr;
  // Rows added after findings were stored under the older rules (see
  // Rule::deferred) are not: a vendor's name is the more telling one.
};

constexpr std::array<VendorToken, 17> kVendorTokens = {{
    // Classic personal, OAuth, user-to-server, server-to-server and refresh
    // tokens, and fine-grained personal tokens.
    {"github_token", "critical", R"(\b(?:gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{22,}))",
     "ghp_|gho_|ghu_|ghs_|ghr_|github_pat_"},
    // Personal, deploy, runner and pipeline-trigger tokens.
    {"gitlab_token", "critical", R"(\bgl(?:pat|dt|rt|ptt)-[A-Za-z0-9_-]{20,})",
     "glpat-|gldt-|glrt-|glptt-"},
    // Bot, user, app-level and the other xox tokens.
    {"slack_token", "critical", R"(\b(?:xox[abposre]|xapp)-[A-Za-z0-9-]{10,})", "xox|xapp-"},
    // Whoever holds an incoming-webhook URL can post into the channel.
    {"slack_webhook", "high",
     R"(\bhttps://hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9_/+-]{16,})",
     "hooks.slack.com"},
    // Live secret and restricted keys; test-mode keys reach no real money.
    {"stripe_key", "critical", R"(\b[rs]k_live_[A-Za-z0-9]{20,})", "_live_"},
    // Exactly 35 characters after the prefix, and not a longer run: the last
    // character may be "-", so a word boundary cannot end it.
    {"google_api_key", "high", R"(\b(AIza[A-Za-z0-9_-]{35})(?:[^A-Za-z0-9_-]|$))", "aiza", 1},
    {"npm_token", "critical", R"(\bnpm_[A-Za-z0-9]{36}\b)", "npm_"},
    {"huggingface_token", "critical", R"(\bhf_[A-Za-z0-9]{30,}\b)", "hf_"},
    {"sendgrid_key", "critical",
     R"(\b(SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})(?:[^A-Za-z0-9_-]|$))", "sg.", 1},
    // Upload tokens are macaroons whose encoded header names pypi.org.
    {"pypi_token", "critical", R"(\bpypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,})", "pypi-"},
    // Tokens with a hexadecimal body, which the entropy rule never reaches
    // (four bits per character at most): personal, OAuth and refresh tokens.
    {"digitalocean_token", "critical", R"(\bdo[opr]_v1_[a-f0-9]{64}\b)", "_v1_"},
    // Admin API, custom-app, private-app and shared-secret tokens.
    {"shopify_token", "critical", R"(\bshp(?:at|ca|pa|ss)_[a-fA-F0-9]{32}\b)", "shp"},
    {"rubygems_token", "critical", R"(\brubygems_[a-f0-9]{48}\b)", "rubygems_"},
    // Older private keys ("key-" and 32 characters) and newer ones (32 hex
    // digits and two groups of 8).
    {"mailgun_key", "critical", R"(\bkey-[0-9a-z]{32}\b)", "key-", 0, LooksLikeRandomToken},
    {"mailgun_key", "critical", R"(\b[0-9a-f]{32}-[0-9a-f]{8}-[0-9a-f]{8}\b)", "-", 0, nullptr,
     HexHyphenRuns},
    // 32 hex digits and the data centre.
    {"mailchimp_key", "critical", R"(\b[0-9a-f]{32}-us[0-9]{1,2}\b)", "-us"},
    // The signature of an Azure shared access signature: whoever holds the
    // URL has the access it grants. Base64, URL-escaped or not.
    {"azure_sas_signature", "high", R"((?i)[?&]sig=((?:[A-Za-z0-9+/]|%2[bBfF])+(?:=|%3[dD]){0,2}))",
     "sig=", 1, LooksLikeSASSignature},
}};

// The password of a URL's user information, as in
// "postgres://admin:x@db.example.com/app": group 1, so that the scheme,
// user and host stay readable. The password runs to the last "@" before the
// host's end, since people write an "@" or a "#" into it unescaped.
// Also the key of a Sentry DSN, which has no password: "https://<32
// hex>@o1.ingest.sentry.io/42", as the SDKs' init(dsn=...) takes it (one
// pattern, so that a line is read once for both).
constexpr std::string_view kURLPassword =
    R"((?i)\b[a-z][a-z0-9+.-]*://[^\s/?#@:"'<>`]*:([^\s/?"'<>`]+)@)"
    R"(|(?i)\bhttps?://([0-9a-f]{32})(?::[0-9a-f]{32})?@[A-Za-z0-9.-]+(?::[0-9]+)?/(?:[A-Za-z0-9_.-]+/)*[0-9]+\b)";

// The operator of an assignment, after the name: "=", ":", ":=", or a
// declared type and "=" ("API_TOKEN: &str = ...", "apiKey: string = ...",
// "api_token: Option<String> = ..."), so that the type is no value.
#define ASSIGN                                                                                 \
  R"re(["']?(?:[ \t]*:[ \t]*&?(?:'[A-Za-z_]+[ \t]+)?(?:mut[ \t]+)?[A-Za-z_][A-Za-z0-9_.:]*)re" \
  R"re((?:<[^<>=\r\n]{0,60}>)?(?:\[\])?\??[ \t]*=|[ \t]*(?::=|\?=|[:=]))[ \t]*)re"

// Four groups of four lower-case letters, as mail providers print app
// passwords; tried before a value that would stop at the first blank.
#define APP_PASSWORD R"re(([a-z]{4}(?:[ \t][a-z]{4}){3})(?:[ \t]*(?:[^A-Za-z0-9_\s]|\r?\n|$))|)re"

// A value written after a password or secret word and a blank or a colon, as
// in "password hunter2hunter2", "secret: ..." or a JSON member: group 1 is
// the value, without a trailing period, comma, colon, semicolon or closing
// bracket ("!" and "?" stay: they end passwords as often as sentences).
// Prose puts ordinary words there, and code identifiers and calls;
// LooksLikeLabeledSecret tells them apart. "=" is left to the assignment
// rules.
constexpr std::string_view kLabeledSecret =
    R"((?i)\b(?:[a-z0-9]+[_-])*(?:password|passwd|passphrase|secret(?:[_-]?(?:access[_-]?)?key)?)['"]?)"
    R"((?:[ \t]*:[ \t]*(?:(?:\r?\n|(?:\\r)?\\n)[ \t]*)?|[ \t]+)['"]?(?:)" APP_PASSWORD
    R"(([^\s'"]*[^\s'".,;:)\]}>])))";
// The same in prose: "the database password is now ...", "the token for the
// staging bucket was ...". LooksLikeProseSecret asks more of the value than
// a label's value: prose is full of words after "is".
constexpr std::string_view kProseSecret =
    R"((?i)\b(?:password|passwd|passphrase|passcode|pass phrase|secret|token|api[ _-]?key|pwd|pw))"
    R"((?:[ \t]+(?:for|of|to|on)[ \t]+(?:the[ \t]+|my[ \t]+|our[ \t]+|your[ \t]+)?[A-Za-z0-9_.@-]+)?)"
    R"([ \t]+(?:is now|is still|is set to|is|was set to|was|are|set to|changed to|became|will be)(?:[ \t]*:)?)"
    R"([ \t\r\n]+['"`]?([^\s'"`]*[^\s'"`.,;:)\]}>]))";
// A user and a password written side by side with a slash, as notes and
// chats put them: "admin / ...". Only a value with every class of
// character counts (LooksLikePairedPassword).
constexpr std::string_view kPairedPassword =
    R"((?:^|[\s(:,])[A-Za-z0-9][A-Za-z0-9_.@+-]{1,40}[ \t]+/[ \t]+([^\s/'"]{8,64})(?:[\s)]|$))";

// The credential of an Authorization header, as agents print it in curl -H
// and in request dumps: group 1, so that the header and its scheme stay
// readable. RFC 7235's token68 characters; base64 padding stays outside.
// A variable ("$TOKEN", "${TOKEN}") is no token68 and does not match.
constexpr std::string_view kAuthorizationHeader =
    R"re((?i)\bauthorization["']?[ \t]*:[ \t]*["']?(?:bearer|basic|token)[ \t]+((?:[^\s'"\\]|\\"[^\s'"\\,;:)\]}>])*[^\s'"\\.,;:)\]}>=]))re";
// An assignment to an upper-case name that ends in a secret word, as in .env
// files, shell exports, YAML and code: "DB_PASSWORD=...", "PGPASSWORD=...",
// "export AWS_SECRET=...", "GITHUB_TOKEN: ...". The name must end there, so
// "PASSWORD_MIN_LENGTH" and "TOKEN_TTL" are no such names. The value is the
// quoted text (groups 1 and 2), an app password (group 3) or the unquoted
// word (group 4).
constexpr std::string_view kSecretEnvAssignment =
    R"re(\b[A-Z0-9_]*(?:PASSWORD|PASSWD|SECRET|TOKEN|API_?KEY|PRIVATE_KEY|ACCESS_KEY))re" ASSIGN
    R"re((?:"((?:[^"\\\r\n]|\\.)+)"|'([^'\r\n]+)'|)re" APP_PASSWORD
    R"re(["']?([^\s'"`]*[^\s'"`.,;:)\]}>])))re";
// A quoted JSON or YAML key in camel or snake case that ends in a secret word,
// with a string value: "dbPassword": "...", "client_secret": '...'. The key
// must end there ("passwordPolicy", "tokenType" are no such keys). Quotes may
// be escaped, as in JSON held in a JSON string.
constexpr std::string_view kSecretConfigKey =
    R"re(\\?["'][A-Za-z0-9_-]*(?:[Pp]assword|[Ss]ecret|[Tt]oken|[Aa]pi_?[Kk]ey|[Aa]ccess_?[Kk]ey)\\?["'][ \t]*:[ \t]*)re"
    R"re((?:\\?"((?:[^"\\\r\n]|\\[^\r\n])+)(?:\\?"|[ \t]*\r?\n)|'([^'\r\n]+)'))re";
// The password of "-u name:password" or "--user name:password" (curl, wget,
// httpie and others): group 1. The option is written once with its blank
// and once with its equals sign, so that what a line must hold for it is
// the option and what follows ("-a " and not "-a", which most lines of
// code hold).
constexpr std::string_view kCommandLinePassword =
    R"re((?:^|[ \t\r\n])(?:(?:-u|--user|-a|--auth|--proxy-user)[ \t][ \t]*|(?:-u|--user|-a|--auth|--proxy-user)=)["']?[^\s:'"]+:([^\s'"]+))re";

// The value of a command-line option: quoted, or up to a blank or a shell
// operator.
#define OPTION_VALUE R"re((?:'([^'\r\n]+)'|"((?:[^"\\\r\n]|\\.)+)"|([^\s'"|;&]+)))re"
// Arguments before the option, within one command.
#define ARGUMENTS R"re((?:[ \t]+[^\s|;&]+){0,24}?)re"

// Password options of tools, as their commands are pasted: the tool, up to
// 24 arguments, then the option and its value. `option` is looked for again
// after each match, to the end of the command.
struct ToolOption {
  std::string_view tools;   // an alternation of command names
  std::string_view option;  // the option and what separates it from the value
  std::string_view needles;
};

constexpr std::array<ToolOption, 36> kToolOptions = {{
    // "mysql -uroot -px db" and "-p'x'": the password follows -p
    // with no blank (with a blank, -p asks for it and the next word is the
    // database).
    {"mysql|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mariadb|mariadb-dump",
     R"re([ \t]+-p)re", "mysql|mariadb"},
    // "docker login -u me -p x registry", "--password=x".
    {"(?:docker|podman|nerdctl|buildah)[ \t]+login", R"re([ \t]+(?:-p|--password)(?:[ \t]+|=))re",
     "login"},
    // "redis-cli -h cache -a x".
    {"redis-cli", R"re([ \t]+(?:-a|--pass)[ \t]+)re", "redis-cli"},
    // "ldapsearch -D cn=admin -w x"; Vertica's "vsql -U dbadmin -w x".
    {"ldap(?:search|modify|add|delete|whoami|passwd|compare|modrdn|exop)|vsql",
     R"re([ \t]+-w[ \t]+)re", "ldap|vsql"},
    // MongoDB's shells and tools.
    {"mongosh|mongo|mongodump|mongorestore|mongoexport|mongoimport|mongostat|mongotop|mongofiles",
     R"re([ \t]+(?:-p|--password)(?:[ \t]+|=))re", "mongo"},
    // SQL Server's clients take the password after a capital P.
    {"sqlcmd|bcp|osql|isql", R"re([ \t]+-P[ \t]*)re", "sqlcmd|bcp|osql|isql"},
    // "az login -u app -p ...".
    {"az[ \t]+login", R"re([ \t]+(?:-p|--password)(?:[ \t]+|=))re", "az"},
    // Archivers: "zip -P ...", "unzip -P ..."; 7-Zip and RAR join it: "-p...".
    {"zip|unzip|zipcloak", R"re([ \t]+-P[ \t]+)re", "zip"},
    {"7z|7za|7zr|rar|unrar", R"re([ \t]+-p)re", "7z|rar"},
    // "openssl enc -aes-256-cbc -k ...".
    {"openssl", R"re([ \t]+-k[ \t]+)re", "openssl"},
    // FreeRDP: "/p:...".
    {"xfreerdp|wlfreerdp|sdl-freerdp|freerdp", R"re([ \t]+/p:)re", "freerdp"},
    // "cmdkey /generic:host /user:u /pass:...".
    {"cmdkey", R"re([ \t]+/pass:)re", "cmdkey"},
    // "net user name ...", "net use \\srv\share /user:dom\u ...".
    {"net[ \t]+use", R"re([ \t]+/u(?:ser)?:[^\s|;&]+[ \t]+)re", "net"},
    // Java's keytool and jarsigner.
    {"keytool|jarsigner",
     R"re([ \t]+-(?:storepass|keypass|srcstorepass|deststorepass|srckeypass|destkeypass)[ \t]+)re",
     "keytool|jarsigner"},
    // "rabbitmqctl add_user name ...", "change_password name ...".
    {"rabbitmqctl", R"re([ \t]+(?:add_user|change_password)[ \t]+["']?[^\s'"|;&]+["']?[ \t]+)re",
     "rabbitmqctl"},
    // "sshpass -p x ssh host".
    {"sshpass", R"re([ \t]+-p[ \t]*)re", "sshpass"},
    // OpenShift's and Helm's registry logins, as docker's.
    {"oc[ \t]+login|helm[ \t]+registry[ \t]+login", R"re([ \t]+(?:-p|--password)(?:[ \t]+|=))re",
     "login"},
    // Sysinternals' PsExec and its ports: "psexec \\host -u admin -p x cmd".
    {"psexec|psexec64|paexec|psexec[.]py", R"re([ \t]+-p[ \t]+)re", "psexec|paexec"},
    // Mosquitto's clients take the password after a capital P.
    {"mosquitto_pub|mosquitto_sub|mosquitto_rr", R"re([ \t]+(?:-P|--pw)[ \t]+)re", "mosquitto"},
    // The new and the old pass phrase of a key.
    {"ssh-keygen", R"re([ \t]+-[NP][ \t]*)re", "ssh-keygen"},
    // "schtasks /create ... /RU user /RP x".
    {"schtasks", R"re([ \t]+(?i:/rp)[ \t]+)re", "schtasks"},
    // "gh secret set NAME --body x", "-b'x'".
    {"gh[ \t]+secret[ \t]+set", R"re([ \t]+(?:-b|--body)(?:[ \t]+|=)?)re", "secret"},
    // "lftp -u user,x host": the password after the user and a comma.
    {"lftp", R"re([ \t]+(?:-u|--user)[ \t]+["']?[^\s,'"|;&]+,)re", "lftp"},
    // "curl --cert client.p12:x": a certificate's pass phrase after its file.
    {"curl", R"re([ \t]+(?:--cert|-E)[ \t]+["']?[^\s:'"|;&]{2,}:)re", "curl"},
    // "wget --http-password x", with a blank as well as "=".
    {"wget", R"re([ \t]+--(?:ftp-|http-|proxy-)?password(?:[ \t]+|=))re", "wget"},
    // PuTTY's command-line tools: "plink -pw x host", "pscp -pw x f h:";
    // Cassandra's nodetool: "nodetool -u jmx -pw x status".
    {"plink|pscp|psftp|putty|nodetool", R"re([ \t]+-pw[ \t]+)re",
     "plink|pscp|psftp|putty|nodetool"},
    // "ipmitool -I lanplus -H bmc -U admin -P x chassis status".
    {"ipmitool", R"re([ \t]+-P[ \t]*)re", "ipmitool"},
    // Tools whose manuals name -p their password option: Cassandra's
    // cqlsh, SAP HANA's hdbsql, NcFTP's clients, rdesktop.
    {"cqlsh|hdbsql|ncftp|ncftpget|ncftpput|rdesktop", R"re([ \t]+(?:-p|--password)(?:[ \t]+|=))re",
     "cqlsh|hdbsql|ncftp|rdesktop"},
    // Net-SNMP's commands: -A the authentication pass phrase, -X the
    // privacy pass phrase of SNMPv3.
    {"snmp(?:walk|bulkwalk|get|getnext|bulkget|set|trap|inform|table|df|status|netstat|delta|usm|"
     "vacm|test)",
     R"re([ \t]+-[AX][ \t]*)re", "snmp"},
    // "curl --oauth2-bearer <token>".
    {"curl", R"re([ \t]+--oauth2-bearer(?:[ \t]+|=))re", "oauth2-bearer"},
    // Secret stores take the secret itself as an option's value.
    {"aws[ \t]+ssm[ \t]+put-parameter", R"re([ \t]+--value(?:[ \t]+|=))re", "put-parameter"},
    {"aws[ \t]+secretsmanager[ \t]+(?:create-secret|put-secret-value|update-secret)",
     R"re([ \t]+--secret-string(?:[ \t]+|=))re", "secretsmanager"},
    {"az[ \t]+keyvault[ \t]+secret[ \t]+set", R"re([ \t]+--value(?:[ \t]+|=))re", "keyvault"},
    // "db2 connect to SAMPLE user u using ...".
    {"db2[ \t]+connect[ \t]+to", R"re([ \t]+using[ \t]+)re", "db2"},
    // Registry credentials as user:password: "skopeo copy --dest-creds u:x".
    {"skopeo", R"re([ \t]+--(?:src-|dest-)?creds(?:[ \t]+|=)["']?[^\s:'"|;&]+:)re", "skopeo"},
    // "java -jar jenkins-cli.jar -s URL -auth user:token".
    {"jenkins-cli(?:[.]jar)?", R"re([ \t]+-auth[ \t]+["']?[^\s:'"|;&@]+:)re", "jenkins-cli"},
}};

// OpenSSL's pass phrase arguments: "-passin pass:x", "-passout 'pass:x'".
constexpr std::string_view kOpenSSLPassword =
    R"re((?:^|[ \t])-pass(?:in|out)?[ \t]+["']?pass:([^\s'"]+))re";
// "htpasswd -b file user x" and "htpasswd -nb user x": with -n the
// file is left out.
constexpr std::string_view kHtpasswdPassword =
    R"re(\bhtpasswd[ \t]+(?:-[A-Zac-mo-z]*b[A-Zac-mo-z]*[ \t]+[^\s-]\S*|-[A-Za-z]*(?:nb|bn)[A-Za-z]*|-[A-Za-z]*n[A-Za-z]*b[A-Za-z]*|-[A-Za-z]*b[A-Za-z]*n[A-Za-z]*)[ \t]+[^\s-]\S*[ \t]+)re" OPTION_VALUE;
// "curl -uadmin:x": the user and password joined to the option.
constexpr std::string_view kAttachedUserPassword =
    R"re((?:^|[ \t\r\n])-u[^\s:'"=-][^\s:'"]*:([^\s'"]+))re";
// "--password=x", "--passwd='x'" of any command, psql and mysql among
// them, however short the value.
constexpr std::string_view kPasswordOption =
    R"re((?:^|[ \t\r\n])--(?:password|passwd|pass)=)re" OPTION_VALUE;
// An option of any command whose name ends in a secret word, with its value
// after a blank or "=": "--db-pass X", "-storepass X", "--api-key=X",
// "--from-literal=smtp-pass=X". LooksLikeNamedOptionSecret wants a value of
// a credential's shape: many tools take a name or a file there.
constexpr std::string_view kNamedOption =
    R"re((?:^|[ \t\r\n])--?(?:from-literal=)?(?:[a-z0-9]+[-_])*(?:[a-z]*pass|password|passwd|pwd|passphrase|secret|token|psk|pin|puk|(?:api|secret|access|auth|master|private|client|app|license)[-_]?key)(?:[ \t]+|=))re" OPTION_VALUE;
// "smbclient //h/s -U 'DOM\user%...'": Samba's user%password.
constexpr std::string_view kSambaPassword =
    R"re(\b(?:smbclient|rpcclient|smbmap|smbcacls|smbget|net|crackmapexec|netexec|nxc)(?:[ \t]+[^\s|;&]+){0,24}?[ \t]+(?:-U|--user(?:name)?)(?:[ \t]+|=)["']?[^\s%'"|;&]+%([^\s'"|;&]+))re";
// The password of "net use Z: \\srv\share ... /user:...", before the user.
constexpr std::string_view kNetUsePassword =
    R"re(\bnet[ \t]+use(?:[ \t]+(?:[A-Za-z]:|\*))?[ \t]+\\\\?[^\s|;&]+[ \t]+(?:"([^"\r\n]+)"|([^\s/"|;&*][^\s"|;&]*))[ \t]+/u(?:ser)?:)re";
// Redis's AUTH command, at a prompt or alone on its line: "AUTH ...",
// "AUTH user ...".
constexpr std::string_view kRedisAuth =
    R"re((?m)(?:^|> ?)[ \t]*(?i:auth)[ \t]+(?:[^\s'"]+[ \t]+)?(?:'([^'\r\n]+)'|"([^"\r\n]+)"|([^\s'"]+))[ \t]*\r?$)re";
// PowerShell turns a literal into a credential's password.
constexpr std::string_view kSecureString =
    R"re((?i)\bConvertTo-SecureString[ \t]+(?:-String[ \t]+)?(?:'([^'\r\n]+)'|"([^"\r\n]+)")[^\r\n]*-AsPlainText)re";

// SQL's passwords of users and roles: "IDENTIFIED BY '...'", "WITH PASSWORD
// '...'", "ALTER USER app PASSWORD '...'".
// A value in single quotes is SQL's string wherever it stands; one in
// double quotes or none only in a statement about a user or a role, since
// prose too says "identified by".
constexpr std::string_view kSQLIdentifiedBy =
    R"re((?i)\bIDENTIFIED[ \t]+(?:WITH[ \t]+[a-z0-9_]+[ \t]+)?BY[ \t]+(?:PASSWORD[ \t]+)?'([^'\r\n]+)')re"
    R"re(|(?i)\b(?:USER|ROLE|LOGIN)\b[^;\r\n]{0,200}?\bIDENTIFIED[ \t]+(?:WITH[ \t]+[a-z0-9_]+[ \t]+)?)re"
    R"re(BY[ \t]+(?:PASSWORD[ \t]+)?(?:"([^"\r\n]+)"|([^\s'";]*[^\s'";.,)])))re";
constexpr std::string_view kSQLPassword =
    R"re((?i)\b(?:USER|ROLE|LOGIN)\b[^;\r\n]{0,120}?\bPASSWORD[ \t]*=?[ \t]*(?:'([^'\r\n]+)'|N'([^'\r\n]+)'))re";

// Upper-case names the older rule for such assignments lacks: "DB_PASS",
// "MYSQL_PWD", "APP_ENCRYPTION_KEY", "GPG_PASSPHRASE", Django's
// "SECRET_KEY", WordPress's "AUTH_SALT". "PWD" alone is the
// working directory and no such name.
constexpr std::string_view kMoreSecretEnvNames =
    R"re(\b(?:[A-Z0-9]+_)*(?:[A-Z0-9]+_PASS|[A-Z0-9]+_PWD|PASSPHRASE|ENCRYPTION_KEY|SIGNING_KEY|SECRET_KEY(?:_BASE)?|MASTER_KEY|AUTH_KEY|PRIVATE_KEY_ID|[A-Z0-9]+_SALT))re" ASSIGN
    R"re((?:"((?:[^"\\\r\n]|\\.)+)"|'([^'\r\n]+)'|)re" APP_PASSWORD
    R"re(["']?([^\s'"`]*[^\s'"`.,;:)\]}>])))re";

// A tool's variable for a password, its name glued to "PASS" as sshpass's
// "SSHPASS" is, set in a shell, a .env file or YAML. Not an English word
// that ends so ("BYPASS", "COMPASS"; see LooksLikeGluedPassSecret). The
// lines read for it hold "pass=" or "pass:".
constexpr std::string_view kGluedPassVariable =
    R"re(\b[A-Z][A-Z0-9]*PASS[=:][ \t]*(?:"([^"\r\n]+)"|'([^'\r\n]+)'|([^\s'"`]*[^\s'"`.,;:)\]}>])))re";

// An assignment to a name in lower, snake, kebab, camel or Pascal case that
// ends in a secret word: "db_password = '...'", "client_secret: ...",
// "DbPassword=...", "authToken := ...", "ansible_ssh_pass=...", "psk=...".
// Not "==" (a comparison). An unquoted value ends at "&" only where a
// URL's next query field begins ("&next=...", see FindAll).
constexpr std::string_view kMixedCaseAssignment =
    R"re((?:\b|\\[nrt])(?:(?:[A-Z][A-Z0-9]*_)*(?:[a-z0-9]+[_-])*(?:password|passwd|pwd|pass|psk|passphrase|secret|token|api[_-]?key|apikey|private[_-]?key|access[_-]?key|secret[_-]?key(?:[_-]?base)?|encryption[_-]?key|(?:app|application|master|client|license|signing|consumer|shared|admin|account|storage|subscription|auth)[_-]?key))re"
    R"re(|(?:[A-Za-z][A-Za-z0-9]*?)?(?:Password|Passwd|Pwd|Pass|Psk|Passphrase|Secret|Token|ApiKey|APIKey|PrivateKey|AccessKey|SecretKey(?:Base)?|EncryptionKey|AppKey|MasterKey|ClientKey|LicenseKey|SigningKey|ConsumerKey|SharedKey|AccountKey|StorageKey|SubscriptionKey)))re" ASSIGN
    R"re((?:"((?:[^"\\\r\n]|\\.)+)"|'([^'\r\n]+)'|)re" APP_PASSWORD
    R"re(([^\s'"`=&][^\s'"`]*[^\s'"`.,;:)\]}>&]|[^\s'"`=.,;:)\]}>&])))re";

// The same for the names that end in a kind of key the key-word table
// does not hold, since such names hold keys of every kind ("client_key" of
// a map): "consumer_key = ...", "secret_key_base: ...", "StorageKey=...".
// The table's own keys are read by the keyed pattern below. Each way of
// writing a name is spelled out, so that the lines read for it hold the
// name and not only its first word ("client").
constexpr std::string_view kOtherKeyAssignment =
    R"re((?:\b|\\[nrt])(?:(?:[A-Z][A-Z0-9]*_)*(?:[a-z0-9]+[_-])*(?:secret_key_base|secret-key-base|secretkeybase|application_key|application-key|applicationkey|client_key|client-key|clientkey|consumer_key|consumer-key|consumerkey|shared_key|shared-key|sharedkey|admin_key|admin-key|adminkey|account_key|account-key|accountkey|storage_key|storage-key|storagekey|subscription_key|subscription-key|subscriptionkey))re"
    R"re(|(?:[A-Za-z][A-Za-z0-9]*?)?(?:SecretKeyBase|ClientKey|ConsumerKey|SharedKey|AccountKey|StorageKey|SubscriptionKey)))re" ASSIGN
    R"re((?:"((?:[^"\\\r\n]|\\.)+)"|'([^'\r\n]+)'|)re" APP_PASSWORD
    R"re(([^\s'"`=&][^\s'"`]*[^\s'"`.,;:)\]}>&]|[^\s'"`=.,;:)\]}>&])))re";

// API-key headers as curl -H and request dumps print them, and as JSON
// holds them: "X-Api-Key: ...", {"x-api-key": "..."}.
constexpr std::string_view kAPIKeyHeader =
    R"re((?i)\b(?:x-api-key|api-key|x-auth-token|x-access-token|ocp-apim-subscription-key|x-functions-key|x-goog-api-key|x-rapidapi-key|x-shopify-access-token|private-token|x-vault-token|x-auth-key|x-auth-user-service-key|cf-access-client-secret|dd-api-key|dd-application-key|dd-app-key|x-[a-z0-9-]*-(?:api-key|secret|token|team))["']?[ \t]*:[ \t]*["']?([^\s'"\\]*[^\s'"\\.,;:)\]}>=]))re";

// Quoted keys the older key rule lacks: "privateKey", "private_key",
// "passphrase", "passwd", "pwd", "db_pwd", "adminPwd".
constexpr std::string_view kMoreSecretKeys =
    R"re(\\?["'](?:[A-Za-z0-9_-]*(?:[Pp]rivate_?[Kk]ey(?:_?[Ii][Dd])?|[Pp]assphrase|[Pp]asswd)|pwd|[A-Za-z0-9-]*_pwd|[A-Za-z0-9]*Pwd)\\?["'][ \t]*:[ \t]*)re"
    R"re((?:\\?"((?:[^"\\\r\n]|\\[^"\r\n])+)\\?"|'([^'\r\n]+)'))re";
// Docker's config.json: "auth": base64 of "user:password".
constexpr std::string_view kDockerAuth =
    R"re(\\?["']auth\\?["'][ \t]*:[ \t]*\\?["']([A-Za-z0-9+/]{8,}={0,2})\\?["'])re";
// The secret words of the configuration forms below, in any case.
#define SECRET_NAME \
  R"re((?i:[A-Za-z0-9_.:-]*(?:password|passwd|pwd|passphrase|secret|token|api[_-]?key|apikey|psk|private[_-]?key|secret[_-]?key|access[_-]?key|app[_-]?key|master[_-]?key)))re"
// An XML element named for a secret: "<password>...</password>",
// "<ns:ApiKey>...</ns:ApiKey>".
constexpr std::string_view kXMLElement = R"re(<)re" SECRET_NAME R"re(>([^<>\r\n]+)</)re";
// A key and its value as attributes: <add key="SmtpPassword" value="..."/>,
// <setting name="ApiToken" value="...">.
constexpr std::string_view kXMLKeyValue =
    R"re((?i)\b(?:key|name)[ \t]*=[ \t]*["'])re" SECRET_NAME
    R"re(["'][ \t]+value[ \t]*=[ \t]*(?:"([^"\r\n]+)"|'([^'\r\n]+)'))re";
// A Terraform variable for a secret with a default: variable "db_password"
// { default = "..." }.
constexpr std::string_view kHCLDefault =
    R"re(\bvariable[ \t]+")re" SECRET_NAME
    R"re("[ \t]*\{[^{}]{0,400}?\bdefault[ \t]*=[ \t]*"([^"\r\n]+)")re";

// Credentials passed by position to the calls that take them: the
// password is the string literal after the user.
#define ARGUMENT R"re((?:"[^"\r\n]*"|'[^'\r\n]*'|[A-Za-z_$][A-Za-z0-9_.$\[\]]*))re"
#define LITERAL R"re((?:"([^"\r\n]+)"|'([^'\r\n]+)'))re"
constexpr std::string_view kAuthTuple =
    R"re((?i)\bauth[ \t]*=[ \t]*[(\[][ \t]*)re" ARGUMENT R"re([ \t]*,[ \t]*)re" LITERAL;
constexpr std::string_view kCredentialCall =
    R"re(\b(?:HTTPBasicAuth|HTTPDigestAuth|HTTPProxyAuth|BasicAuth|NetworkCredential|UsernamePasswordCredentials|PasswordAuthentication|UsernamePasswordAuthenticationToken|BasicAWSCredentials)[ \t]*\([ \t]*)re" ARGUMENT
    R"re([ \t]*,[ \t]*)re" LITERAL;
constexpr std::string_view kLoginCall =
    R"re(\.(?:login|simple_bind_s|simple_bind|bind_s|authenticate|auth|connect_with_password)[ \t]*\([ \t]*)re" ARGUMENT
    R"re([ \t]*,[ \t]*)re" LITERAL R"re([ \t]*\))re";
constexpr std::string_view kConnectCall =
    R"re(\b(?:getConnection|pymysql\.connect|MySQLdb\.connect|mysql_connect|mysqli_connect|new[ \t]+mysqli|new[ \t]+PDO|pg_connect)[ \t]*\([ \t]*)re" ARGUMENT
    R"re([ \t]*,[ \t]*)re" ARGUMENT R"re([ \t]*,[ \t]*)re" LITERAL;

// The password of an ADO.NET or ODBC connection string: "...;Password=x;"
// or "Pwd=x;...". Values run to the next semicolon and may hold blanks.
#define CONNECTION_VALUE R"re((?:'([^'\r\n]*)'|"([^"\r\n]*)"|([^;'"\r\n]*[^;'"\s])))re"
// Azure's storage and service bus strings hold a key as their password:
// "AccountKey=...", "SharedAccessKey=..." (not "SharedAccessKeyName").
constexpr std::string_view kConnectionStringPassword =
    R"re((?i)(?:;[ \t]*(?:password|pwd|accountkey|sharedaccesskey)[ \t]*=[ \t]*)re" CONNECTION_VALUE
    R"re(|\b(?:password|pwd|accountkey|sharedaccesskey)[ \t]*=[ \t]*)re" CONNECTION_VALUE
    R"re([ \t]*;))re";

// A line of PostgreSQL's password file, hostname:port:database:username:
// password, alone on its line or in quotes ("echo '...' >> ~/.pgpass"). A
// colon or backslash in the password is escaped with a backslash.
constexpr std::string_view kPgpassLine =
    R"re((?m)(?:^|['"])[ \t]*(?:[A-Za-z0-9_.-]+|\*):(?:[0-9]{1,5}|\*):[A-Za-z0-9_.*-]+:[A-Za-z0-9_.@*-]+:)re"
    R"re(((?:\\.|[^\s:\\'"])(?:\\.|[^\s\\'"])*)[ \t]*\r?(?:$|['"]))re";

// A secret handed to a command on its standard input: echoed or printed
// into a command that reads a password there ("echo '...' | sudo -S",
// "printf '%s' '...' | docker secret create name -").
#define STDIN_READER                                                                       \
  R"re((?:sudo(?:[ \t]+-[A-Za-z]+)*[ \t]+-[A-Za-z]*S\b|[^|;&\r\n]*(?:--password-stdin|)re" \
  R"re(--passphrase-stdin|--passphrase-fd[ \t=]+0|-passin[ \t]+stdin|--stdin)\b|)re"       \
  R"re((?:docker|podman)[ \t]+secret[ \t]+create|chpasswd|cryptsetup|vault[ \t]+login))re"
constexpr std::string_view kEchoedSecret =
    R"re(\b(?:echo|printf)(?:[ \t]+-[neE]+)*[ \t]+(?:(?:'%s[^'\r\n]*'|"%s[^"\r\n]*")[ \t]+)?)re"
    R"re((?:'([^'\r\n]+?)(?:\\n)?'|"([^"\r\n]+?)(?:\\n)?"|([^\s'"|;&<>]+))[ \t]*\|[ \t]*)re" STDIN_READER;
// The same from a here-document or a here-string: the first line of the
// document, or the string.
constexpr std::string_view kHereSecret =
    R"re(\b)re" STDIN_READER
    R"re([^\r\n]*?(?:<<-?[ \t]*['"]?[A-Za-z_]+['"]?[ \t]*\r?\n[ \t]*([^\s'"][^\r\n]*?)[ \t]*\r?\n)re"
    R"re(|<<<[ \t]*(?:'([^'\r\n]+)'|"([^"\r\n]+)"|([^\s'"|;&<>]+))))re";
// What an expect script sends after a password prompt.
constexpr std::string_view kExpectSend =
    R"re(\bexpect[ \t][^\r\n]*(?i:assword|passphrase|pass phrase|passcode)[^\r\n]*?)re"
    R"re((?:\r?\n[ \t]*|\{[ \t]*)(?:exp_)?send[ \t]+(?:--[ \t]+)?"((?:[^"\\\r\n]|\\[^rn\r\n])+)(?:\\r|\\n|\r)*")re";

// Configuration directives that take a password: Redis's "requirepass"
// and "masterauth", at a prompt too ("CONFIG SET requirepass ..."), and
// squid's "cache_peer ... login=user:password".
constexpr std::string_view kPasswordDirective =
    R"re((?m)(?:^[ \t]*|(?i:config[ \t]+set)[ \t]+)(?:requirepass|masterauth)[ \t]+)re"
    R"re((?:"([^"\r\n]+)"|'([^'\r\n]+)'|([^\s'"#]+)))re";
constexpr std::string_view kSquidLogin =
    R"re(\bcache_peer\b[^\r\n]*?[ \t]login=[^\s:]+:([^\s]+))re";
// A YAML block scalar under a secret's key ("password: |", "token: >-"):
// its first line.
constexpr std::string_view kYAMLBlockSecret =
    R"re((?m)^[ \t]*(?:- )?[A-Za-z0-9_.-]*(?i:password|passwd|secret|token|api_?key|apikey|passphrase))re"
    R"re([ \t]*:[ \t]*[|>][+-]?[0-9]?[ \t]*\r?\n[ \t]+([^\s][^\r\n]*?)[ \t]*\r?$)re";
// PHP's constants: define('DB_PASSWORD', '...'), WordPress's keys and salts.
constexpr std::string_view kPHPDefine =
    R"re((?i)\bdefine[ \t]*\([ \t]*['"][A-Z0-9_]*(?:PASSWORD|PASS|PWD|SECRET|TOKEN|KEY|SALT)['"][ \t]*,[ \t]*)re"
    R"re((?:"([^"\r\n]+)"|'([^'\r\n]+)'))re";
// Composer's bearer tokens: "bearer": {"repo.example.org": "..."}, and
// "composer config bearer.repo.example.org ...".
constexpr std::string_view kComposerBearer =
    R"re(\\?["']bearer\\?["'][ \t]*:[ \t]*\{[^{}"]*\\?"[^"\\\r\n]+\\?"[ \t]*:[ \t]*\\?"([^"\\\r\n]+)\\?")re"
    R"re(|\bcomposer[ \t]+config[ \t]+(?:(?:-g|--global|--auth)[ \t]+)*(?:bearer|gitlab-token|github-oauth)\.[^\s]+[ \t]+)re"
    R"re((?:"([^"\r\n]+)"|'([^'\r\n]+)'|([^\s'"]+)))re";
// A password hash of .htpasswd or a shadow file: crypt's "$id$salt$hash"
// and "{SHA}" base64; whoever holds it can try passwords offline.
constexpr std::string_view kPasswordHash =
    R"re((?m)^[ \t]*[A-Za-z0-9_.@-]+:((?:\$(?:apr1|2[abxy]|1|5|6|y|gy|7)\$[./A-Za-z0-9$=]{20,})|\{SHA\}[A-Za-z0-9+/]{27}=|\{SSHA\}[A-Za-z0-9+/]{20,}={0,2})(?:[ \t]*\r?$|:))re";

// A parameter or vault entry as name and value: {"Name": "/prod/db_password",
// "Value": "..."} of a parameter store, {"key": "apiKey", "value": "..."} of
// API clients' environments, within one object.
constexpr std::string_view kNameValuePair =
    R"re((?i)\\?["'](?:name|key|parameter_?key|parameter_?name)\\?["'][ \t]*:[ \t]*\\?["'][^"'\\\r\n]*?)re"
    R"re((?:password|passwd|pwd|secret|token|api_?key|apikey|private_?key|access_?key|passphrase|credentials?))re"
    R"re(\\?["'][^{}]{0,300}?\\?["'](?:value|parameter_?value|secret_?string)\\?["'][ \t]*:[ \t]*)re"
    R"re(\\?"((?:[^"\\\r\n]|\\[^"\r\n])+)\\?")re";
// A row of a Markdown, mysql or box-drawing table whose first cell names
// a secret: "| db_password | ... |", "│ API token │ ... │".
constexpr std::string_view kTableRow =
    R"re((?m)^[ \t]*[|│┃║][ \t]*(?i:[A-Za-z0-9_. -]*(?:password|passwd|pwd|secret|token|api[ _-]?key|apikey|passphrase)))re"
    R"re([ \t]*[|│┃║][ \t]*([^|│┃║\s](?:[^|│┃║\r\n]*[^|│┃║\s])?)[ \t]*[|│┃║])re";

// Go's MySQL driver: "user:password@tcp(host:3306)/db".
constexpr std::string_view kGoDSNPassword =
    R"re(\b[A-Za-z0-9_.-]+:([^\s@/'"`]+)@(?:tcp|tcp6|unix|udp)\()re";
// MySQL: SET PASSWORD [FOR user] = '...', or = PASSWORD('...').
constexpr std::string_view kSQLSetPassword =
    R"re((?i)\bSET[ \t]+PASSWORD(?:[ \t]+FOR[ \t]+[^=;\r\n]{1,120}?)?[ \t]*=[ \t]*(?:PASSWORD[ \t]*\([ \t]*)?)re"
    R"re((?:'([^'\r\n]+)'|"([^"\r\n]+)"))re";

// "net user name x /add": the password after the user.
constexpr std::string_view kNetUserPassword =
    R"re((?m)\bnet user[ \t]+(?:"[^"\r\n]+"|[^\s/"|;&]+)[ \t]+(?:"([^"\r\n]+)"|([^\s/"|;&*][^\s"|;&]*))(?:[ \t]|\r?$))re";
// An echoed "user:password" line for chpasswd: the password after the
// colon.
constexpr std::string_view kChpasswdLine =
    R"re(\b(?:echo|printf)(?:[ \t]+-[neE]+)*[ \t]+['"]?[A-Za-z0-9_.-]+:([^\s'"|:]+)['"]?[ \t]*\|[ \t]*(?:sudo(?:[ \t]+-[A-Za-z]+)*[ \t]+)?chpasswd)re";
// A user and password joined in a login string: "sqlplus scott/x@orcl",
// "jdbc:oracle:thin:scott/x@host:1521:orcl", "expdp system/x ...".
constexpr std::string_view kSlashLogin =
    R"re(\b(?:(?:sqlplus|rman|expdp|impdp|sqlldr|dgmgrl)(?:[ \t]+-[A-Za-z]+)*[ \t]+["']?|jdbc:oracle:[a-z0-9]+:@?)[A-Za-z0-9_$#.]+/([^\s@/'"]+)["']?(?:@|[ \t]|$))re";
// A user and password a call takes by position, or joined in one string
// encoded for Basic authentication: SMBConnection('u', 'p', ...),
// req.SetBasicAuth("u", "p"), DBI->connect($dsn, 'u', 'p'),
// btoa('u:p'), Buffer.from("u:p").
#define CALL_ARGUMENT R"re((?:"[^"\r\n]*"|'[^'\r\n]*'|[$@]?[A-Za-z_][A-Za-z0-9_.$\[\]>-]*))re"
constexpr std::string_view kPositionalCredentials =
    R"re(\b(?:[A-Za-z_][A-Za-z0-9_]*)?(?:Auth|auth|Login|login|Connect|connect|Connection|Credential|credential|Credentials|credentials)\([ \t]*(?:)re" CALL_ARGUMENT
    R"re([ \t]*,[ \t]*)??(?:"[^"\r\n]+"|'[^'\r\n]+')[ \t]*,[ \t]*(?:"([^"\r\n]+)"|'([^'\r\n]+)'))re";
constexpr std::string_view kEncodedUserPassword =
    R"re(\b(?:btoa|b64encode|Base64\.encode64|Base64\.strict_encode64|base64_encode|Buffer\.from|encodeToString|ToBase64String)[ \t]*\([ \t]*(?:[A-Za-z_.]+\([ \t]*)?b?["'][^"'\s:]+:([^"'\r\n]+)["'])re";
// A secret word that ends a quoted name, with its closing quote, in groups
// of a few words: what a line must hold for the forms that use it is then
// the word and the quote ("token'"), not the word alone, which prose holds.
#define QUOTED_SECRET_WORD \
  R"re((?:(?i:password|passwd|pwd|secret|token|apikey|api_key|api-key)["']|(?i:privatekey|private_key|private-key|accesskey|access_key|access-key|passphrase)["']))re"
// A secret's name given to a call with its value: os.Setenv("DB_PASSWORD",
// "x"), os.getenv('API_TOKEN', 'x'), viper.SetDefault("db.password", "x"),
// config.set('secret', 'x').
constexpr std::string_view kNamedValueCall =
    R"re(\b[A-Za-z_][A-Za-z0-9_.]*[ \t]*\([ \t]*["'][A-Za-z0-9_.:/-]*)re" QUOTED_SECRET_WORD
    R"re([ \t]*,[ \t]*(?:"([^"\r\n]+)"|'([^'\r\n]+)'))re";
// A hash or a resource's attributes: PHP's 'password' => 'x', Puppet's and
// Logstash's password => "x", Perl's and Ruby's. Read only in the lines
// that also hold "=>".
constexpr std::string_view kArrowPair =
    R"re((?:\b|["':])[A-Za-z0-9_-]*(?i:password|passwd|pwd|secret|token|apikey|api_key|api-key|privatekey|private_key|private-key|accesskey|access_key|access-key|passphrase)["']?[ \t]*=>[ \t]*(?:"([^"\r\n]+)"|'([^'\r\n]+)'))re";
// A credential-named environment variable given a literal in code:
// assigned (os.environ["X"] = "...", process.env.X = "...", ENV['X'],
// $_ENV['X']), or the fallback when it is unset (process.env.X || "...",
// ?? "...", or "...", ?: '...', Perl's // '...', Rust's
// env::var("X").unwrap_or("...")). Each variable's reading
// is written whole, so that the lines read for it hold "env[", "env.",
// "environ.get(", "getenv(" and the like, not every one that holds a secret
// word or "or". A call's default ("getenv('X', '...')") is a named value's
// call.
#define ENV_SECRET_NAME \
  R"re([A-Za-z0-9_]*(?i:password|passwd|pass|pwd|pw|secret|token|api_?key|apikey|private_?key|access_?key|passphrase))re"
#define ENV_SECRET_VALUE R"re([ \t]*(?:"([^"\r\n]+)"|'([^'\r\n]+)'|`([^`\r\n]+)`))re"
constexpr std::string_view kEnvironmentLiteral =
    R"re((?:(?:\$_ENV|\b(?:environ|env|ENV|environment))\[[ \t]*["'])re" ENV_SECRET_NAME
    R"re(["'][ \t]*\]|\b(?:environ|env|ENV)\.)re" ENV_SECRET_NAME
    R"re(|\$ENV\{[ \t]*["']?)re" ENV_SECRET_NAME R"re(["']?[ \t]*\}|\$env:)re" ENV_SECRET_NAME
    R"re(|\b(?:environ|ENV)\.(?:get|fetch)\([ \t]*["'])re" ENV_SECRET_NAME
    R"re(["'][ \t]*\)|\b(?i:getenv|GetEnvironmentVariable)\([ \t]*["'])re" ENV_SECRET_NAME
    R"re(["'][ \t]*\)|\benv::var\([ \t]*")re" ENV_SECRET_NAME
    R"re("[ \t]*\))[ \t]*(?:=|\|\||\?\?|\bor\b|\?:|//|\.unwrap_or(?:_else)?\((?:\|_\|)?))re" ENV_SECRET_VALUE;
// npm's basic authentication in .npmrc: "_password" (base64 of the
// password) and "_auth" (base64 of user:password), alone or after a
// registry ("//host/:_password=..."). What comes before is written as a
// run, so that the lines read for it hold "_password" or "_auth".
constexpr std::string_view kNpmrcAuth =
    R"re((?:^|[\s/:'"]+)_(?:password|auth)[ \t]*=[ \t]*(?:"([^"\r\n]+)"|'([^'\r\n]+)'|([^\s"';#]+)))re";
// A Kubernetes container's environment: "- name: DB_PASSWORD" then
// "value: x" on the next line.
constexpr std::string_view kEnvNameValue =
    R"re((?m)\bname:[ \t]*["']?[A-Za-z0-9_.-]*(?i:password|passwd|pwd|secret|token|apikey|api_key|api-key|privatekey|private_key|private-key|accesskey|access_key|access-key|passphrase)["']?[ \t]*\r?\n[ \t]*value:[ \t]*(?:"([^"\r\n]+)"|'([^'\r\n]+)'|([^\s'"#]+)))re";
// Protocol verbs as sessions print them: FTP's and POP3's "PASS x", IMAP's
// "a1 LOGIN user x", NickServ's "IDENTIFY x", SMTP's "AUTH PLAIN <base64>".
// A verb is written with a blank on each side ("[ \t]*[ \t]" for
// "[ \t]+"), so that the lines read for it are those that hold " login "
// or " plain ", not every line that holds the word.
// FTP's and POP3's "PASS" after the "USER" line before it: "pass" alone is
// an English word.
constexpr std::string_view kFTPPass =
    R"re((?m)\bUSER [^\r\n]*\r?\n(?:[<>:-]+[ \t]*)?[ \t]*PASS [ \t]*([^\s]+)[ \t]*\r?$)re";
constexpr std::string_view kIMAPLogin =
    R"re((?m)(?:^|[>:][ \t]*)[ \t]*[A-Za-z0-9.]+[ \t]*[ \t]LOGIN[ \t][ \t]*"?[^\s"]+"?[ \t]+(?:"([^"\r\n]+)"|([^\s"]+))[ \t]*\r?$)re";
constexpr std::string_view kNickServIdentify =
    R"re((?m)(?i:nickserv)[^\r\n]*?\bIDENTIFY[ \t]+(?:[^\s]+[ \t]+)?([^\s]+)[ \t]*\r?$)re";
constexpr std::string_view kSMTPAuthPlain =
    R"re(\bAUTH[ \t]*[ \t]PLAIN[ \t][ \t]*([A-Za-z0-9+/]{8,}={0,2}))re";
// A password a tool prints for its user: MySQL's temporary root password,
// on its line; Jenkins' and Elasticsearch's first ones, on the line after
// the one that announces them.
constexpr std::string_view kAnnouncedPassword =
    R"re((?i)\b(?:temporary|generated|initial|new|default|random|one-time|autogenerated|auto-generated)[ \t]+password\b[^\r\n]{0,80}(?:\bis\b|:)[ \t]*:?[ \t]*["'`]?([^\s'"`]*[^\s'"`.,;:)\]}>]))re";
constexpr std::string_view kAnnouncedNextLine =
    R"re((?i)following password to proceed[^\r\n]*\r?\n(?:[ \t]*\r?\n)*[ \t]*([0-9a-f]{32})\b)re"
    R"re(|(?i)password for the \[?[a-z0-9_.-]+\]? user[^\r\n]*\r?\n[ \t]*New value:[ \t]*([^\s]+))re";
// A wallet's seed words after their label.
constexpr std::string_view kMnemonic =
    R"re((?i)\b(?:mnemonic|seed phrase|recovery phrase|seed words|secret recovery phrase|wallet seed|backup phrase)\b[^\r\n]{0,20}?[:=][ \t]*["'`]?((?:[a-z]{3,8}[ \t]+){11,23}[a-z]{3,8}))re";
// A session cookie as a response sets it or a request sends it.
constexpr std::string_view kSessionCookie =
    R"re((?i)\b(?:set-cookie|cookie)["']?[ \t]*:[ \t]*["']?(?:[^\r\n;]*;[ \t]*)*?[A-Za-z0-9_.-]*(?:sess|sid|token|auth)[A-Za-z0-9_.-]*=([^;\s"']+))re";

// A value after a key of the key-word table (key_words.cpp) in any syntax
// that assigns: "password: x", "PASS=x", "passwd = x", "'password' => 'x'",
// "contrasena_bd=x", "\"пароль_бд\": \"x\"", "pin: 4821". The value is
// quoted (an escaped quote inside it is part of it), the rest of a line
// (a configuration's value, with blanks, before a comment), or one word.
// The pattern starts at the key's word: what comes before it in the name
// ("db_", "AuthLDAPBind") is read by the check (KeyName), since a pattern
// that read a name's letters before the word would be too large for the
// scanner's automata to find where a match starts.
// A word of a value: what its last character may not be ends it there
// ("x;", "x,", "x)").
#define KEYED_WORD R"re(([^\s"'`=&,;)\]}>](?:[^\s"'`]*[^\s"'`,.:;)\]}>&])?))re"
#define QUOTED_VALUE R"re("((?:[^"\\\r\n]|\\.)*)"|'((?:[^'\\\r\n]|\\.)*)'|`([^`\r\n]*)`)re"
std::string TableKey() {
  return "(?i:" + KeyWordAlternation() + "(?:[_.-]?" + KeyQualifierAlternation() + ")?)";
}
std::string KeyedAssignmentPattern() {
  // After "=" with nothing between, an app password's four groups or one
  // word ("PASS=x cmd" is a shell's variable before its command), which
  // may hold ";" and "," ("pwd=Hq7;x2Lm9"). After a colon and a blank
  // (YAML's mapping), or a spaced "=", the rest of the line where it ends
  // there.
  return "(?m)" + TableKey() +
         R"re(["'\]]{0,2}(?:=(?:)re" QUOTED_VALUE "|" APP_PASSWORD KEYED_WORD
         // A declaration's type before its "=": "password: String = ...".
         R"re()|[ \t]*:[ \t]*[A-Za-z_][A-Za-z0-9_.:]*(?:<[^<>=\r\n]{0,60}>)?(?:\[\])?\??[ \t]*=[ \t]*(?:)re" QUOTED_VALUE
         "|" KEYED_WORD R"re()|[ \t]*:[ \t]*(?:)re" QUOTED_VALUE
         R"re()|[ \t]*(?::=|=>|\?=|:[ \t]|[ \t]=|=[ \t])[ \t]*(?:)re" QUOTED_VALUE
         // The rest of the line holds no command's option (" -p").
         R"re(|([^\s"'`,;#{}\[\]()<>\x00-\x1f](?:(?:[^\s"'`{}\[\]()<>\x00-\x1f]|[ \t]+[^\s"'`{}\[\]()<>\x00-\x1f-])*?[^\s"'`.,:;{}\[\]()<>\x00-\x1f])?)[ \t]*(?:[ \t][#;][^\r\n]*)?\r?$|)re" KEYED_WORD
         ")"
         // As a directive, one value after a blank and nothing after it
         // ("AuthLDAPBindPassword \"x\"", "storePassword 'x'", Tcl's "set
         // password \"x\"", keepalived's "auth_pass 7193"), where the key
         // starts its line (the check sees to that). One pattern, so that
         // a line is read once for both.
         R"re(|[ \t]+(?:)re" QUOTED_VALUE R"re(|([^\s"'=:#]+))[ \t]*;?[ \t]*\r?$))re";
}

// Network devices' configurations: Cisco's "enable secret 5 ...",
// "username x privilege 15 password 0 ...", "password 7 ...", keys of
// TACACS+, RADIUS, IKE, OSPF, BGP neighbours and key chains, SNMPv3 users'
// authentication; Juniper's "$9$" secrets and plain-text passwords,
// HP's manager password, Aruba's and FortiGate's pass phrases.
// The type digit before a value says how it is written, not whether it
// is secret: type 7 and "$9$" decode without a key. Devices write one
// blank between words, and the types they write after "password",
// "secret" and "key" alone are few: so the lines read are those that
// hold such a command.
constexpr std::string_view kDeviceSecret =
    R"re((?im)(?:^[ \t]*(?:(?:enable|username \S+(?: privilege [0-9]+)?) (?:password|secret) (?:[0-9] )?)re"
    R"re(|password [07] |secret [0589] |key [07] |key-string (?:[0-9] )?|server-private \S+ key (?:[0-9] )?)re"
    R"re(|(?:ikev[12] )?pre-shared-key (?:(?:local|remote) )?(?:[0-9] )?|neighbor \S+ password (?:[0-9] )?)re"
    R"re(|password (?:manager|operator) user-name \S+ plaintext |wpa-passphrase |set (?:psksecret|passwd) )re"
    R"re()|\b(?:tacacs-server|radius-server)(?: host \S+(?: (?:auth-port|acct-port|timeout|retransmit) \S+)*)? key (?:[0-9] )?)re"
    R"re(|\bcrypto isakmp key (?:[0-9] )?)re"
    R"re(|\b(?:message-digest-key|authentication-key) [0-9]+ md5 (?:[0-9] )?)re"
    R"re(|\bip (?:ospf|rip) authentication-key (?:[0-9] )?)re"
    R"re(|\bauthentication (?:plaintext-password|pre-shared-key key) )re"
    R"re(|\bpre-shared-key ascii-text "?)re"
    R"re(|\bsnmp-server user \S+ (?:\S+ )?auth (?:md5|sha[0-9-]*) )re"
    R"re()([^\s"';]+)"?(?:[ \t]+(?:address|hostname|privilege|priv)\b|[ \t]*;?[ \t]*\r?$))re"
    R"re(|(?i)\b(?:authentication-key|secret|encrypted-password|simple-password|ascii-text|hexadecimal) "(\$[0-9]\$[^"\r\n]+)")re";
// SNMP communities: Cisco's "snmp-server community x RW", Juniper's and
// VyOS's "set snmp community x", Net-SNMP's "rocommunity x", and the
// tools' "-c x".
constexpr std::string_view kSNMPCommunity =
    R"re((?im)\b(?:snmp-server|set(?: service)? snmp)[ \t]+community[ \t]+([^\s"']+)|^[ \t]*r[ow]community6?[ \t]+([^\s"']+))re"
    R"re(|\bsnmp(?:walk|bulkwalk|get|getnext|bulkget|set|trap|inform|table|df|status|netstat|delta|test)(?:[ \t]+[^\s|;&]+){0,24}?[ \t]+-c[ \t]*)re" OPTION_VALUE;
// NetworkManager's secrets: "nmcli con modify x wifi-sec.psk ...", "nmcli
// dev wifi connect SSID password ...".
constexpr std::string_view kNetworkManagerSecret =
    R"re(\b(?:wifi-sec|802-11-wireless-security|802-1x)\.(?:psk|wep-key[0-3]|leap-password|password|private-key-password)[ \t]+)re" OPTION_VALUE
    R"re(|\bnmcli\b[^\r\n]*?\bwifi[ \t]+connect[ \t]+\S+(?:[ \t]+\S+)*?[ \t]+password[ \t]+)re" OPTION_VALUE;
// Postfix's password maps given inline: "smtp_sasl_password_maps =
// static:user:password".
constexpr std::string_view kStaticPasswordMap =
    R"re(\b[a-z_]*password_maps[ \t]*=[ \t]*static:[^\s:]+:([^\s,]+))re";
// An OpenVPN profile's inline credentials: the second line of
// <auth-user-pass>.
constexpr std::string_view kInlineAuthUserPass =
    R"re(<auth-user-pass>[ \t]*\r?\n[ \t]*[^\r\n]+\r?\n[ \t]*([^\r\n]*[^\s])[ \t]*\r?\n[ \t]*</auth-user-pass>)re";
// A netrc file's password, as curl, ftp, git and apt's auth.conf read it:
// "machine host login user password x", on one line or over several. The
// login is what tells an entry from prose ("the default password for").
constexpr std::string_view kNetrcPassword =
    R"re(\b(?:machine[ \t]+\S+|default)(?:\s+(?:login|account|port)[ \t]+\S+)+\s+password[ \t]+([^\s]+))re";
// Calls whose parameters say which is the password: reqwest's
// basic_auth(user, Some(password)), Perl's DBI->connect(dsn, user,
// password), Ruby's Net::SMTP.start(host, port, helo, user, password,
// :login), MongoDB's changeUserPassword(user, password), SQL Server's
// sp_addlogin 'login', 'password'.
constexpr std::string_view kKnownCredentialCalls =
    R"re(\bbasic_auth[ \t]*\([ \t]*)re" ARGUMENT
    R"re([ \t]*,[ \t]*(?:Some[ \t]*\([ \t]*)?)re" LITERAL
    R"re(|\bDBI->connect[ \t]*\([ \t]*)re" ARGUMENT R"re([ \t]*,[ \t]*)re" ARGUMENT
    R"re([ \t]*,[ \t]*)re" LITERAL
    R"re(|\bNet::(?:SMTP|POP3|IMAP|FTP)\.start[ \t]*\((?:[ \t]*(?:)re" ARGUMENT
    R"re(|[0-9]+)[ \t]*,){3}[ \t]*)re" ARGUMENT R"re([ \t]*,[ \t]*)re" LITERAL
    R"re(|\bchangeUserPassword[ \t]*\([ \t]*)re" ARGUMENT R"re([ \t]*,[ \t]*)re" LITERAL
    R"re(|(?i:\bsp_addlogin)[ \t]+(?:@[a-z_]+[ \t]*=[ \t]*)?N?'[^'\r\n]*'[ \t]*,[ \t]*(?:@[a-z_]+[ \t]*=[ \t]*)?N?)re" LITERAL;
// Commands that take a secret by position: MinIO's "mc alias set name url
// access-key secret-key", Backblaze's "b2 authorize-account id key".
constexpr std::string_view kPositionalCommandSecret =
    R"re(\bmc (?:alias set|config host add)[ \t]+\S+[ \t]+\S+[ \t]+\S+[ \t]+)re" OPTION_VALUE
    R"re(|\bb2 authori[sz]e[-_]account(?:[ \t]+--?[a-z-]+)*[ \t]+\S+[ \t]+)re" OPTION_VALUE;
// OpenTelemetry's exporter headers: "x-honeycomb-team=<key>,...", a
// header whose name says it holds a key.
constexpr std::string_view kOTLPHeaders =
    R"re((?i)\bOTEL_EXPORTER_OTLP(?:_[A-Z]+)?_HEADERS["']?[ \t]*[=:][ \t]*["']?(?:[^\s"',]+,)*?[A-Za-z0-9_-]*(?:team|key|token|secret|authorization|auth)[ \t]*=[ \t]*([^\s"',]+))re";

// The words for a password, a secret, a token or a key that people label a
// value with, in the languages they write their notes in, and English
// words written apart; as the patterns read them (accents dropped, any
// case). `latin` words stand between word boundaries.
struct SecretWord {
  std::string_view word;
  bool latin;
};
constexpr std::array<SecretWord, 45> kSecretWords = {{
    // English, spaced.
    {"api key", true},
    {"access token", true},
    {"auth token", true},
    {"secret key", true},
    {"client secret", true},
    {"refresh token", true},
    {"bearer token", true},
    {"app password", true},
    // French.
    {"mot de passe", true},
    {"mdp", true},
    {"jeton", true},
    {"cle secrete", true},
    {"cle d'api", true},
    {"cle api", true},
    // German.
    {"passwort", true},
    {"kennwort", true},
    {"zugangspasswort", true},
    {"api-schlussel", true},
    {"geheimer schlussel", true},
    // Spanish and Portuguese.
    {"contrasena", true},
    {"clave secreta", true},
    {"clave de api", true},
    {"senha", true},
    {"chave secreta", true},
    {"chave de api", true},
    // Italian.
    {"parola d'ordine", true},
    {"chiave segreta", true},
    {"chiave api", true},
    // Dutch.
    {"wachtwoord", true},
    {"geheime sleutel", true},
    {"api-sleutel", true},
    // Russian.
    {"пароль", false},
    {"секретный ключ", false},
    {"токен", false},
    {"ключ api", false},
    // Japanese.
    {"パスワード", false},
    {"暗証番号", false},
    {"秘密鍵", false},
    {"トークン", false},
    // Chinese, simplified and traditional.
    {"密码", false},
    {"密碼", false},
    {"口令", false},
    {"密钥", false},
    {"密鑰", false},
    {"令牌", false},
}};

// What joins such a word to its value: a colon or an equals sign, a verb
// ("est", "ist", "lautet", "es", "e", "is", "era", "war"), a particle
// ("は", "是", "为"), or a dash.
constexpr std::string_view kForeignJoin =
    R"re((?:[ \t]+(?:de|du|des|der|von|del|da|do|di|della|van|voor|для|от)(?:[ \t]+[^\s:=]{1,30}){1,2})?)re"
    R"re((?:[ \t]*[:=][ \t]*|[ \t]+(?:est|ist|lautet|es|e|is|era|war|sera|wordt)[ \t]+)re"
    R"re((?:(?:maintenant|jetzt|ahora|agora|ora|nu|toujours|immer)[ \t]+)?(?::[ \t]*)?)re"
    R"re(|[ \t]*(?:は|是|为|為)[ \t]*(?::[ \t]*)?|[ \t]+-[ \t]+)["'`「『]?)re"
    R"re(([^\s'"`「」『』]*[^\s'"`.,;:)\]}>「」『』。、]))re";

std::string ForeignLabelPattern() {
  std::string latin, other;
  for (const SecretWord& w : kSecretWords) {
    std::string& into = w.latin ? latin : other;
    if (!into.empty()) into += "|";
    into += base::ReplaceAll(w.word, " ", "[ \\t]+");
  }
  return "(?i)(?:\\b(?:" + latin + ")\\b|(?:" + other + "))" + std::string(kForeignJoin);
}

// Each word's first run of letters is in every match of it.
std::string_view ForeignNeedles() {
  static const std::string* needles = [] {
    auto* out = new std::string();
    for (const SecretWord& w : kSecretWords) {
      if (!out->empty()) out->append("|");
      out->append(w.word.substr(0, w.word.find(' ')));
    }
    return out;
  }();
  return *needles;
}

// The table, built once. A deque, so that rows never move once made.
struct Table {
  std::deque<Rule> rows;
  Profile standard, strict;
};

Rule& Add(Table& t, std::string_view id, std::string_view severity, std::string pattern,
          std::string_view needles, int group = 0, Accept accept = nullptr) {
  Rule& r = t.rows.emplace_back();
  r.id = id;
  r.severity = severity;
  r.pattern = std::move(pattern);
  r.needles = needles;
  r.group = group;
  r.accept = accept;
  return r;
}

// One pattern that matches what any of `patterns` matches, each kept in a
// group of its own so that its flags stay its own.
std::string Alternatives(std::initializer_list<std::string_view> patterns) {
  std::string out;
  for (std::string_view p : patterns) {
    if (!out.empty()) out += "|";
    out.append("(?:").append(p).append(")");
  }
  return out;
}

// `pattern` with each run of blanks also taking a backslash that continues
// the line.
std::string ContinuedLines(std::string pattern) {
  return base::ReplaceAll(pattern, R"re([ \t]+)re", R"re((?:[ \t]|\\\r?\n)+)re");
}

Rule& AddDeferred(Table& t, std::string_view id, std::string pattern, std::string_view needles,
                  Accept accept) {
  Rule& r = Add(t, id, "high", std::move(pattern), needles, 1, accept);
  r.deferred = true;
  return r;
}

Table* BuildTable() {
  auto* t = new Table();
  // The older rules, in their order.
  Add(*t, "pem_private_key", "critical", std::string(kPEM), "-----begin ").where |= kPaths;
  Rule& openai = Add(*t, "openai_key", "critical", std::string(kOpenAI), "sk-");
  openai.where |= kPaths;
  openai.one_line = true;
  Rule& aws = Add(*t, "aws_access_key", "high", std::string(kAWS), "akia|asia");
  aws.where |= kPaths;
  aws.one_line = true;
  Rule& jwt = Add(*t, "jwt", "high", std::string(kJWT), ".");
  jwt.where |= kPaths;
  jwt.windows = TokenDotRuns;
  Add(*t, "sensitive_assignment", "high", std::string(kAssignment), "api|token|secret|password")
      .accept = LooksLikeAssignmentValue;
  Add(*t, "strict_sensitive_assignment", "high", std::string(kStrictAssignment),
      "api|token|secret|password|credential")
      .strict_only = true;
  // After the older rules, so that where one of those finds the same span at
  // the same severity its name stays the one a reader sees.
  for (const VendorToken& v : kVendorTokens) {
    Rule& r = Add(*t, v.id, v.severity, std::string(v.pattern), v.needles, v.group, v.accept);
    r.where |= kPaths;
    r.windows = v.windows;
    // A vendor's token is one run of its characters.
    r.one_line = v.windows == nullptr;
  }
  Rule& url =
      Add(*t, "url_password", "high", std::string(kURLPassword), "://", 1, LooksLikeURLPassword);
  url.where |= kPaths;
  url.one_line = true;
  Add(*t, "labeled_secret", "high", std::string(kLabeledSecret), "pass|secret", 1,
      LooksLikeLabeledSecret);
  AddDeferred(*t, "authorization_header", std::string(kAuthorizationHeader), "authorization",
              LooksLikeHeaderCredential)
      .one_line = true;
  AddDeferred(*t, "secret_env_assignment", std::string(kSecretEnvAssignment),
              "pass|secret|token|key", LooksLikeAssignedSecret)
      .one_line = true;
  AddDeferred(*t, "secret_config_key", std::string(kSecretConfigKey), "pass|secret|token|key",
              LooksLikeAssignedSecret)
      .one_line = true;
  AddDeferred(*t, "command_line_password", std::string(kCommandLinePassword), "-u",
              LooksLikeCommandLinePassword)
      .one_line = true;

  // The forms people paste from their terminals and configuration files.
  const size_t forms = t->rows.size();
  for (const ToolOption& o : kToolOptions) {
    // A command continued over lines with "\" is one command.
    const std::string option = ContinuedLines(std::string(o.option) + OPTION_VALUE);
    Rule& r = AddDeferred(
        *t, "command_line_password",
        ContinuedLines(R"re(\b(?:)re" + std::string(o.tools) + ")" + ARGUMENTS) + option, o.needles,
        LooksLikeOptionPassword);
    r.again = option;
  }
  AddDeferred(*t, "command_line_password", std::string(kEchoedSecret), "echo|printf",
              LooksLikeOptionPassword)
      .one_line = true;
  AddDeferred(*t, "command_line_password", std::string(kHereSecret), "<<", LooksLikeOptionPassword);
  AddDeferred(*t, "command_line_password", std::string(kExpectSend), "send",
              LooksLikeOptionPassword);
  AddDeferred(*t, "command_line_password", std::string(kOpenSSLPassword), "-pass",
              LooksLikeOptionPassword)
      .one_line = true;
  AddDeferred(*t, "command_line_password", std::string(kHtpasswdPassword), "htpasswd",
              LooksLikeOptionPassword)
      .one_line = true;
  AddDeferred(*t, "command_line_password", std::string(kPasswordOption), "--pass",
              LooksLikeOptionPassword)
      .one_line = true;
  AddDeferred(*t, "command_line_password", std::string(kAttachedUserPassword), "-u",
              LooksLikeAttachedPassword)
      .one_line = true;
  AddDeferred(*t, "command_line_password", std::string(kNamedOption),
              "pass|pwd|secret|token|psk|key|pin|puk", LooksLikeNamedOptionSecret)
      .one_line = true;
  AddDeferred(*t, "command_line_password", std::string(kSambaPassword), "%",
              LooksLikeOptionPassword)
      .one_line = true;
  AddDeferred(*t, "command_line_password", std::string(kNetUsePassword), "net",
              LooksLikeOptionPassword)
      .one_line = true;
  AddDeferred(*t, "command_line_password", std::string(kRedisAuth), "auth",
              LooksLikeNamedOptionSecret)
      .one_line = true;
  AddDeferred(*t, "command_line_password", std::string(kSecureString), "convertto-securestring",
              LooksLikeLiteralSecret)
      .one_line = true;
  AddDeferred(*t, "sql_password", std::string(kSQLIdentifiedBy), "identified",
              LooksLikeLiteralSecret)
      .one_line = true;
  AddDeferred(*t, "sql_password", std::string(kSQLPassword), "password", LooksLikeLiteralSecret)
      .one_line = true;
  AddDeferred(*t, "sql_password", std::string(kSQLSetPassword), "password", LooksLikeLiteralSecret)
      .one_line = true;
  AddDeferred(*t, "url_password", std::string(kGoDSNPassword), "@tcp(|@tcp6(|@unix(|@udp(",
              LooksLikeOptionPassword)
      .one_line = true;
  AddDeferred(*t, "secret_config_key", std::string(kPasswordDirective), "requirepass|masterauth",
              LooksLikeLiteralSecret)
      .one_line = true;
  AddDeferred(*t, "secret_config_key", std::string(kSquidLogin), "cache_peer",
              LooksLikeOptionPassword)
      .one_line = true;
  AddDeferred(*t, "secret_config_key", std::string(kYAMLBlockSecret), "pass|secret|token|key",
              LooksLikeBlockSecret);
  AddDeferred(*t, "secret_config_key", std::string(kComposerBearer), "bearer|composer",
              LooksLikeLiteralSecret);
  AddDeferred(*t, "secret_config_key", std::string(kNameValuePair), "value|secret_string",
              LooksLikeLiteralSecret);
  AddDeferred(*t, "secret_assignment", std::string(kPHPDefine), "define", LooksLikeLiteralSecret)
      .one_line = true;
  AddDeferred(*t, "labeled_secret", std::string(kTableRow), "pass|pwd|secret|token|key",
              LooksLikeTableSecret)
      .one_line = true;
  AddDeferred(*t, "labeled_secret", ForeignLabelPattern(), ForeignNeedles(), LooksLikeForeignSecret)
      .one_line = true;
  AddDeferred(*t, "password_hash", std::string(kPasswordHash), "$|{sha}|{ssha}", nullptr).one_line =
      true;
  AddDeferred(
      *t, "secret_env_assignment", std::string(kMoreSecretEnvNames),
      "_pass|_pwd|passphrase|encryption_key|signing_key|secret_key|master_key|auth_key|_salt",
      LooksLikeAssignedSecret)
      .one_line = true;
  AddDeferred(*t, "api_key_header", std::string(kAPIKeyHeader), "-key|-token",
              LooksLikeHeaderCredential)
      .one_line = true;
  AddDeferred(*t, "secret_config_key", std::string(kMoreSecretKeys), "key|pass|pwd",
              LooksLikeAssignedSecret)
      .one_line = true;
  AddDeferred(*t, "secret_config_key", std::string(kDockerAuth), "auth", LooksLikeDockerAuth)
      .one_line = true;
  AddDeferred(*t, "secret_config_key", std::string(kXMLElement), "pass|pwd|secret|token|key|psk",
              LooksLikeLiteralSecret)
      .one_line = true;
  AddDeferred(*t, "secret_config_key", std::string(kXMLKeyValue), "value", LooksLikeLiteralSecret)
      .one_line = true;
  AddDeferred(*t, "secret_config_key", std::string(kHCLDefault), "variable",
              LooksLikeLiteralSecret);
  AddDeferred(*t, "credential_argument", std::string(kAuthTuple), "auth", LooksLikeLiteralSecret)
      .one_line = true;
  AddDeferred(*t, "credential_argument", std::string(kCredentialCall), "auth|credential",
              LooksLikeLiteralSecret)
      .one_line = true;
  AddDeferred(*t, "credential_argument", std::string(kLoginCall), ".login|bind|.auth",
              LooksLikeLiteralSecret)
      .one_line = true;
  AddDeferred(*t, "credential_argument", std::string(kConnectCall), "connect|pdo|mysqli",
              LooksLikeLiteralSecret)
      .one_line = true;
  AddDeferred(*t, "connection_string_password", std::string(kConnectionStringPassword),
              "password|pwd|accountkey|sharedaccesskey", LooksLikeConnectionPassword)
      .one_line = true;
  AddDeferred(*t, "pgpass_password", std::string(kPgpassLine), ":", LooksLikePgpassPassword)
      .windows = LinesWithColonFields;
  AddDeferred(*t, "labeled_secret", std::string(kProseSecret), "pass|pw|secret|token|key",
              LooksLikeProseSecret);
  AddDeferred(*t, "user_password_pair", std::string(kPairedPassword), " / ",
              LooksLikePairedPassword)
      .windows = LinesWithSpacedSlash;
  // The forms of one line that name a password by the shape of their use,
  // as one rule each for their marker: fewer rules read fewer lines.
  AddDeferred(*t, "command_line_password",
              Alternatives({kNetUserPassword, kChpasswdLine, kSlashLogin, kIMAPLogin,
                            kNickServIdentify, kSMTPAuthPlain}),
              "net user|chpasswd|/|pass|login|identify|auth", LooksLikeProtocolPassword)
      .one_line = true;
  AddDeferred(*t, "command_line_password", std::string(kFTPPass), "user",
              LooksLikeProtocolPassword);
  AddDeferred(*t, "credential_argument", std::string(kPositionalCredentials),
              "auth|login|connect|credential", LooksLikePositionalPassword)
      .one_line = true;
  AddDeferred(*t, "credential_argument", std::string(kEncodedUserPassword),
              "btoa|encode|buffer.from|tobase64", LooksLikeLiteralSecret)
      .one_line = true;
  AddDeferred(*t, "secret_assignment", std::string(kNamedValueCall), "pass|pwd|secret|token|key",
              LooksLikeLiteralSecret)
      .one_line = true;
  Rule& arrow = AddDeferred(*t, "secret_assignment", std::string(kArrowPair),
                            "pass|pwd|secret|token|key", LooksLikeLiteralSecret);
  arrow.one_line = true;
  arrow.line_needles = "=>";
  Rule& environment = AddDeferred(*t, "secret_assignment", std::string(kEnvironmentLiteral), "env",
                                  LooksLikeLiteralSecret);
  environment.one_line = true;
  environment.line_needles = "pass|pwd|secret|token|key";
  AddDeferred(*t, "secret_config_key", std::string(kNpmrcAuth), "_password|_auth",
              LooksLikeLiteralSecret)
      .one_line = true;
  AddDeferred(*t, "secret_env_assignment", std::string(kGluedPassVariable),
              "pass=|pass:", LooksLikeGluedPassSecret)
      .one_line = true;
  AddDeferred(*t, "secret_config_key", std::string(kEnvNameValue),
              "value:", LooksLikeLiteralSecret);
  AddDeferred(*t, "labeled_secret", std::string(kAnnouncedPassword), "password",
              LooksLikeAnnouncedPassword)
      .one_line = true;
  AddDeferred(*t, "labeled_secret", std::string(kAnnouncedNextLine), "password",
              LooksLikeAnnouncedPassword);
  AddDeferred(*t, "labeled_secret", std::string(kMnemonic), "mnemonic|phrase|seed", nullptr)
      .one_line = true;
  Rule& cookie = AddDeferred(*t, "secret_config_key", std::string(kSessionCookie), "cookie",
                             LooksLikeSessionCookie);
  cookie.one_line = true;
  cookie.line_needles = "sess|sid|token|auth";
  AddDeferred(*t, "secret_config_key", std::string(kDeviceSecret),
              "password|secret|key|pre-shared|authentication|passphrase|passwd|auth",
              LooksLikeDeviceSecret)
      .one_line = true;
  AddDeferred(*t, "secret_config_key", std::string(kSNMPCommunity), "community|snmp",
              LooksLikeCommunity)
      .one_line = true;
  AddDeferred(*t, "command_line_password", std::string(kNetworkManagerSecret),
              "wifi-sec|802-|nmcli", LooksLikeOptionPassword)
      .one_line = true;
  AddDeferred(*t, "secret_config_key", std::string(kStaticPasswordMap), "password_maps",
              LooksLikeOptionPassword)
      .one_line = true;
  AddDeferred(*t, "secret_config_key", std::string(kInlineAuthUserPass), "auth-user-pass",
              LooksLikeOptionPassword);
  AddDeferred(*t, "secret_config_key", std::string(kNetrcPassword), "machine|default",
              LooksLikeOptionPassword);
  AddDeferred(*t, "credential_argument", std::string(kKnownCredentialCalls),
              "basic_auth|dbi->|net::|changeuserpassword|sp_addlogin", LooksLikeLiteralSecret)
      .one_line = true;
  AddDeferred(*t, "command_line_password", std::string(kPositionalCommandSecret), "mc|b2",
              LooksLikeOptionPassword)
      .one_line = true;
  AddDeferred(*t, "api_key_header", std::string(kOTLPHeaders), "otel_exporter_otlp",
              LooksLikeOptionPassword)
      .one_line = true;
  // Last: where a rule above reads the same value by its form (a key, a
  // connection string), its name is the more telling one. A value after a
  // key of the table in any syntax and language, and after a name of
  // code's conventions that ends in another kind of key: one pattern, so
  // that a line is read once for both.
  AddDeferred(*t, "secret_assignment",
              Alternatives({kOtherKeyAssignment, KeyedAssignmentPattern()}), "",
              LooksLikeKeyedSecret)
      .one_line = true;

  Rule& standard_entropy =
      Add(*t, "high_entropy_token", "medium", std::string(kEntropyStandard), "");
  Rule& strict_entropy = Add(*t, "high_entropy_token", "medium", std::string(kEntropyStrict), "");
  for (size_t i = 0; i + 2 < t->rows.size(); ++i) {
    const Rule& r = t->rows[i];
    if (i == forms) {
      t->standard.credential_forms = t->standard.rules.size();
      t->strict.credential_forms = t->strict.rules.size();
    }
    if (!r.strict_only) t->standard.rules.push_back(&r);
    t->strict.rules.push_back(&r);
  }
  t->standard.entropy = &standard_entropy;
  t->standard.entropy_threshold = 4.2;
  t->standard.entropy_min_run = 32;  // as in kEntropyStandard
  t->strict.entropy = &strict_entropy;
  t->strict.entropy_threshold = 3.7;
  t->strict.entropy_min_run = 24;  // as in kEntropyStrict
  return t;
}

#undef APP_PASSWORD
#undef ASSIGN
#undef OPTION_VALUE
#undef ARGUMENTS
#undef SECRET_NAME
#undef ARGUMENT
#undef LITERAL
#undef CONNECTION_VALUE
#undef CALL_ARGUMENT
#undef QUOTED_SECRET_WORD
#undef ENV_SECRET_NAME
#undef ENV_SECRET_VALUE
#undef QUOTED_VALUE
#undef KEYED_WORD

const Table& TheTable() {
  static const Table* t = BuildTable();
  return *t;
}

}  // namespace

RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  // Room for the lazily built automata of long texts, so that matching stays
  // on the fast path instead of falling back.
  o.set_max_mem(64 << 20);
  return o;
}

const Rule::Compiled& Rule::compiled() const {
  std::call_once(compiled_once_, [this] {
    Compiled& c = compiled_;
    c.re = SharedPattern(*this, c.groups);
    // The prefilter's copy holds a group for each alternative; where a long
    // alternation (the key words) comes before the secret's groups, a match
    // would fill hundreds of groups, and the automata that fill few cannot
    // be used: the rule then matches with a copy of its own.
    constexpr int kMostSharedGroups = 64;
    if (c.re != nullptr && !c.groups.empty() && c.groups.back() > kMostSharedGroups) {
      c.re = nullptr;
    }
    if (c.re == nullptr) {
      c.own = std::make_unique<RE2>(pattern, PatternOptions());
      c.re = c.own.get();
      c.groups.clear();
    }
    if (c.groups.empty()) {
      for (int g = 0; g <= c.re->NumberOfCapturingGroups(); ++g) c.groups.push_back(g);
    }
    for (size_t g = static_cast<size_t>(group); g < c.groups.size(); ++g) {
      c.secret_groups.push_back(c.groups[g]);
      if (g == 0) break;
    }
    if (!again.empty()) c.again = std::make_unique<RE2>(again, PatternOptions());
  });
  return compiled_;
}

bool IsCodeNameAssignment(std::string_view match) {
  static const RE2* name = new RE2(std::string(kMixedCaseAssignment), PatternOptions());
  return name->Match(match, 0, match.size(), RE2::ANCHOR_START, nullptr, 0);
}

const Profile& StandardProfile() { return TheTable().standard; }
const Profile& StrictProfile() { return TheTable().strict; }

const std::vector<const Rule*>& AllRules() {
  static const std::vector<const Rule*>* all = [] {
    auto* v = new std::vector<const Rule*>();
    for (const Rule& r : TheTable().rows) v->push_back(&r);
    return v;
  }();
  return *all;
}

double ShannonEntropy(std::string_view text) {
  if (text.empty()) return 0;
  std::array<int64_t, 128> ascii{};
  std::vector<std::pair<char32_t, int64_t>> other;
  int64_t n = 0;
  // Tokens are ASCII: their bytes are counted as they stand until the
  // first that starts a longer character.
  size_t i = 0;
  for (; i < text.size() && static_cast<unsigned char>(text[i]) < 0x80; ++i) {
    ++ascii[static_cast<unsigned char>(text[i])];
    ++n;
  }
  while (i < text.size()) {
    const base::Rune r = base::DecodeRune(text, i);
    i += static_cast<size_t>(r.width);
    ++n;
    if (r.value < 128) {
      ++ascii[r.value];
      continue;
    }
    bool seen = false;
    for (auto& [v, c] : other) {
      if (v == r.value) {
        ++c;
        seen = true;
        break;
      }
    }
    if (!seen) other.emplace_back(r.value, 1);
  }
  double h = 0;
  const double total = static_cast<double>(n);
  auto add = [&](int64_t c) {
    if (c == 0) return;
    const double p = static_cast<double>(c) / total;
    h -= p * std::log2(p);
  };
  for (int64_t c : ascii) add(c);
  for (const auto& [v, c] : other) add(c);
  return h;
}

}  // namespace strovia::redact::internal
