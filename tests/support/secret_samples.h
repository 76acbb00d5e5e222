// For tests: one sample of each form of secret that the standard scanner
// redacts, written into a sentence with words around it, and a check that
// an output shows none of a secret's characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace strovia::testsupport {

struct SecretSample {
  std::string form;      // the scanner's rule id
  std::string sentence;  // the secret with words before, after and next to it
  std::string secret;    // the characters that must never be shown
  // Search queries: first a word far before the secret (so that a snippet
  // window of 12 tokens around it may end inside the secret, or before it),
  // then a word right before it, a word inside the matched text, a word
  // right after it and a piece of the secret itself.
  std::vector<std::string> queries;
};

inline const std::vector<SecretSample>& SecretSamples() {
  static const std::vector<SecretSample> samples = {
      {"openai_key",
       "farawayopenai one two three four five six seven eight rotate "
       "sk-proj-FAKE0sample0key0Qw3Er5Ty7Ui9 "
       "laterwordopenai",
       "FAKE0sample0key0Qw3Er5Ty7Ui9",
       {"farawayopenai", "rotate", "proj", "laterwordopenai", "FAKE0sample0key0Qw3Er5Ty7Ui9"}},
      {"sensitive_assignment",
       "farawayapikey one two three four five six seven eight nine export API_KEY=Zq8rT2vX9kLm4Np7 "
       "laterwordapikey",
       "Zq8rT2vX9kLm4Np7",
       {"farawayapikey", "export", "API_KEY", "laterwordapikey", "Zq8rT2vX9kLm4Np7"}},
      {"sensitive_assignment",
       "set the db config: password=correcthorsebatterystaple laterwordpassword",
       "correcthorsebatterystaple",
       {"config", "password", "laterwordpassword", "correcthorsebatterystaple"}},
      {"aws_access_key",
       "farawayaws one two three four five six seven eight awskeyid AKIAQX7T3MZP5LW2RB4K "
       "laterwordaws",
       "QX7T3MZP5LW2RB4K",
       {"farawayaws", "awskeyid", "laterwordaws", "AKIAQX7T3MZP5LW2RB4K"}},
      {"jwt",
       "farawayjwt one two three four five bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJzdHJvdmlhIn0."
       "c2lnbmF0dXJlLXNhbXBsZS12YWx1ZQ laterwordjwt",
       "eyJzdWIiOiJzdHJvdmlhIn0.c2lnbmF0dXJlLXNhbXBsZS12YWx1ZQ",
       {"farawayjwt", "bearer", "laterwordjwt", "eyJzdWIiOiJzdHJvdmlhIn0"}},
      {"pem_private_key",
       "farawaypem one deploykey -----BEGIN RSA PRIVATE KEY-----\n"
       "MIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"
       "KUpRKfFLfRYC9AIKjbJTWit+CqvjWYzvQwECAwEAAQ==\n"
       "-----END RSA PRIVATE KEY----- laterwordpem",
       "MIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"
       "KUpRKfFLfRYC9AIKjbJTWit+CqvjWYzvQwECAwEAAQ==",
       {"farawaypem", "deploykey", "PRIVATE", "laterwordpem", "KUpRKfFLfRYC9AIKjbJTWit"}},
      {"high_entropy_token",
       "farawayentropy one two three four cookie Zm9vYmFy/Qx7Lk2Pz+Wq9Rt5Yv3Nb8Mc1Jd6Hs0Gf4Ea "
       "laterwordentropy",
       "Zm9vYmFy/Qx7Lk2Pz+Wq9Rt5Yv3Nb8Mc1Jd6Hs0Gf4Ea",
       {"farawayentropy", "cookie", "Qx7Lk2Pz", "laterwordentropy"}},
      {"url_password",
       "farawayurl one two dsn postgres://admin:S3cr3tPassw0rd@db.example.com/app laterwordurl",
       "S3cr3tPassw0rd",
       {"farawayurl", "dsn", "postgres", "admin", "laterwordurl", "S3cr3tPassw0rd"}},
      {"labeled_secret",
       "farawaylabel one two the db password hunter2hunter2 laterwordlabel",
       "hunter2hunter2",
       {"farawaylabel", "db", "password", "laterwordlabel", "hunter2hunter2"}},
      {"github_token",
       "farawaygithub one two push with ghp_R7kQ2mX9vL4tN8wP3sY6zB1cD5fH0jK2aE7g laterwordgithub",
       "R7kQ2mX9vL4tN8wP3sY6zB1cD5fH0jK2aE7g",
       {"farawaygithub", "with", "ghp", "laterwordgithub", "R7kQ2mX9vL4tN8wP3sY6zB1cD5fH0jK2aE7g"}},
      {"openai_key",
       "farawayanthropic one two three claude "
       "sk-ant-api03-Xq7Lm2Nv8Rt4Wz6Pk1Yb3Hc9Jd5Fg0Ts2Ua4Vo6E-Q1w2E3r4AA "
       "laterwordanthropic",
       "Xq7Lm2Nv8Rt4Wz6Pk1Yb3Hc9Jd5Fg0Ts2Ua4Vo6E-Q1w2E3r4AA",
       {"farawayanthropic", "claude", "ant", "laterwordanthropic", "Q1w2E3r4AA"}},
      {"authorization_header",
       "farawayauthz one two three four five header Authorization: Bearer t0k3nV4lue9x8y7zQ "
       "laterwordauthz",
       "t0k3nV4lue9x8y7zQ",
       {"farawayauthz", "Bearer", "laterwordauthz", "t0k3nV4lue9x8y7zQ"}},
      {"secret_env_assignment",
       "farawayenvvar one two three four five envfile PGPASSWORD=pgS3cret9x laterwordenvvar",
       "pgS3cret9x",
       {"farawayenvvar", "envfile", "PGPASSWORD", "laterwordenvvar", "pgS3cret9x"}},
      {"secret_config_key",
       "farawayconfig one two three four five settings {\"dbPassword\": \"Tr0ub4dorQ9\"} "
       "laterwordconfig",
       "Tr0ub4dorQ9",
       {"farawayconfig", "settings", "dbPassword", "laterwordconfig", "Tr0ub4dorQ9"}},
      {"command_line_password",
       "farawayuserpass one two three four five fetch curl -u ciuser:pa55w0rdQ7 laterworduserpass",
       "pa55w0rdQ7",
       {"farawayuserpass", "curl", "ciuser", "laterworduserpass", "pa55w0rdQ7"}},
      // Forms pasted from terminals and configuration files, and secrets
      // behind characters a reader cannot see or tell apart.
      {"command_line_password",
       "farawaymysql one two three four five dump mysql -uroot -pMy5qlS3cretQ shop "
       "laterwordmysql",
       "My5qlS3cretQ",
       {"farawaymysql", "dump", "shop", "laterwordmysql", "pMy5qlS3cretQ"}},
      {"api_key_header",
       "farawayapikeyheader one two three four five call X-Api-Key:\u00a0k3yV4lue9x8y7zQw "
       "laterwordapikeyheader",
       "k3yV4lue9x8y7zQw",
       {"farawayapikeyheader", "call", "laterwordapikeyheader", "k3yV4lue9x8y7zQw"}},
      {"connection_string_password",
       "farawayconnstr one two three conn Uid=sa;Pwd=C0nnS3cretQ;Database=app "
       "laterwordconnstr",
       "C0nnS3cretQ",
       {"farawayconnstr", "conn", "laterwordconnstr", "C0nnS3cretQ"}},
      {"github_token",
       "farawayzerowidth one two three four five push "
       "ghp_T8kQ2mX9vL4tN8wP3\u200bsY6zB1cD5fH0jK2aE7h "
       "laterwordzerowidth",
       "sY6zB1cD5fH0jK2aE7h",
       {"farawayzerowidth", "push", "laterwordzerowidth", "sY6zB1cD5fH0jK2aE7h"}},
  };
  return samples;
}

// The first run of `k` characters of `secret` that `output` shows outside
// its redaction markers, or "" when it shows none. Runs that `query` holds
// are not counted: a caller may echo what it was asked.
inline std::string LeakedSecretPart(std::string_view output, std::string_view secret,
                                    std::string_view query = {}, size_t k = 6) {
  // A marker names its rule ("url_password"), and a rule's name may share
  // letters with a secret.
  std::string shown;
  constexpr std::string_view kMarker = "[REDACTED:";
  for (size_t at = 0; at < output.size();) {
    const size_t marker = output.find(kMarker, at);
    const size_t end = marker == std::string_view::npos ? marker : output.find(']', marker);
    if (end == std::string_view::npos) {
      shown.append(output.substr(at));
      break;
    }
    shown.append(output.substr(at, marker - at)).push_back('\x01');
    at = end + 1;
  }
  for (size_t i = 0; i + k <= secret.size(); ++i) {
    const std::string_view part = secret.substr(i, k);
    if (query.find(part) != std::string_view::npos) continue;
    if (shown.find(part) != std::string::npos) return std::string(part);
  }
  return "";
}

}  // namespace strovia::testsupport
