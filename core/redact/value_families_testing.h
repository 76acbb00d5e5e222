// Credentials by what their values are made of and by the shape of their
// use: each family a table of texts that mark one secret "<<...>>" (found
// whole, under the family's rule) and of ordinary texts of the same shape
// (left whole). value_families_test.cpp holds the scanner to them; the
// golden file pins their findings.
#pragma once

#include <string>
#include <vector>

namespace strovia::redact::testing {

// One row of the table, an aggregate that the entries below fill by position: name, rule, finds,
// leaves. The first two members share a type and so do the last two, so a swapped pair or a
// reordered struct still compiles and silently changes what the row means. With the two lists
// swapped, ordinary texts would be expected to hold a secret, and marked ones would be scanned
// with their marks still in them. Keep the order, or change all the entries along with it.
struct ValueFamily {
  // A phrase that says what sets the family apart. value_families_test.cpp puts it in the failure
  // trace and looks nothing up by it, so it can be reworded without changing what that test
  // checks. It is most useful when it states the contrast between the two lists, as "a mixed-case
  // random value is no variable" does: "db_password=" followed by a random value is a finding,
  // while "db_password = dbPassword" is code that passes one variable to another.
  std::string name;
  // The id under which each text in finds must be reported. The test hands it to Expand together
  // with the marked text, so covering the right characters under another rule's id is still a
  // failure. It is no key: several families share "secret_assignment" or "labeled_secret". A
  // family has room for one id, so a shape that two rules report needs two families. An Azure
  // AccountKey shows this: the long key is expected as "high_entropy_token", the short one,
  // "Kq7#vB2nXz9kLm4Np8==", as "connection_string_password". The leaves are checked without regard
  // to this id.
  std::string rule;
  // The marks set both edges of the finding exactly. In the short Azure key the closing "==" lies
  // inside them and must go, while ";EndpointSuffix=core.windows.net" after them must stay. Quotes
  // around a value are normally left outside, but an escaped quote within it belongs to the
  // secret, and so do the spaces between the twelve seed words. The first family is different: its
  // marks take in the name and the "=" as well, since there the whole assignment is replaced.
  // Moving a mark by one character changes what the scanner is required to do.
  std::vector<std::string> finds;
  // These texts skip Expand and are scanned as written, so "<token>" in one is plain text. Many
  // differ from a find in one small step. "pin: 1234" stays because its digits rise by 1 each
  // time, which IsCountingDigits in values.cpp accepts, so IsNumber calls the value a number.
  // "pin: 4821" is a find: its first step is +4, which is neither counting up, counting down nor
  // repeating, and four digits filling the value under a name with "pin" are kept as a possible
  // PIN. The list may be empty, and then the loop over it checks nothing.
  std::vector<std::string> leaves;
};

// Being inline, the function can be included by several source files without a duplicate
// definition, and they all share the one table inside it. It returns a const reference, so a
// caller can loop over the families without copying them and cannot change them for the next
// caller. The reference stays valid until static objects are destroyed at program exit, so it
// should not be used from the destructor of another static object that may run later.
inline const std::vector<ValueFamily>& ValueFamilies() {
  // Built once, on the first call, and the language guards that against concurrent callers. Two
  // habits of string literals matter when editing. Neighbouring literals with no comma between
  // them join into one text: long samples are split this way on purpose, but a forgotten comma
  // merges two cases into one without an error. Escapes are resolved before the scanner sees the
  // text: "\\n" in the printf samples arrives as a backslash and an n, the line break as a script
  // writes it, while "\n" in the hard-wrapped api_key sample is a real line break inside the
  // value.
  static const std::vector<ValueFamily> families = {
      {"an unquoted value with dots, brackets or parentheses is no code",
       "sensitive_assignment",
       {
           "<<password=hunter2.hunter2>>",
           "<<password=Pa55(word)Secret!>>",
           "<<secret=K8s.Pr0d.Cluster.Key>>",
           "<<api_key=abcd1234.efgh5678.ij>>",
           "<<password=Sup3r$ecret[2024]>>",
       },
       {
           "password=request.form['password']",
           "password = getpass.getpass()",
           "secret = settings.SECRET_KEY_VALUE",
           "token = self.tokens[index]",
           "password = input.password || process.env.NPM_PASSWORD",
       }},
      {"a value after a written line break",
       "secret_assignment",
       {"printf 'username=ci\\npassword=<<Gx7kPq2Lm9Vz>>\\n' | git credential approve"},
       {"printf 'username=ci\\npassword=$CI_PASSWORD\\n' | git credential approve"}},
      {"a mixed-case random value is no variable",
       "secret_assignment",
       {
           "db_password=<<ekWLct13rEMU>>",
           "api_token=<<OEfwZe62jbsB>>",
           "client_secret=<<XAhcMN15yTLv>>",
           "DbPassword=<<pLIixM70OLeM>>",
           "dbPassword: <<Qv7rTz2pLm9x>>",
           "accessToken=<<KCroYh14HmuZq>>",
       },
       {
           "db_password = dbPassword",
           "accessToken = authToken;",
           "const apiToken = this.apiToken;",
           "password: hashedPassword",
           "client_secret=clientSecret",
           "const token = parseToken()",
           "cache_token = get_cache_token()",
       }},
      {"an escaped quote inside a quoted value",
       "labeled_secret",
       {"{\"password\": \"<<Ab3\\\"xK9mQ2vL7pR4tZ8w>>\"}"},
       {"{\"password\": \"\"}"}},
      {"a quoted value hard-wrapped at a line's end",
       "secret_config_key",
       {"{\"api_key\": \"<<Ji377ZTW2CUvinbIBUyA244eA\nhoKXq8Zt2LmV9pR4sWcYb7Nd3Fg>>\"}"},
       {}},
      {"a variable whose name ends in a secret word",
       "secret_env_assignment",
       {"PGPASSWORD=<<Kq4B*.GGn23GnkjJxP9>> psql -h db -U app", "DB_PASSWORD ?= <<Mk3file!Pw>>"},
       {"PGPASSWORD=$(cat ~/.pgpw) psql -h db"}},
      {"a header's value runs to the end of the header",
       "authorization_header",
       {
           "Authorization: Bearer <<Parapet3&Merlon#52k>>",
           "curl -H 'Authorization: Token <<Parapet3&Merlon#52k>>' https://api.example.com",
       },
       {"Authorization: Bearer $ACCESS_TOKEN", "Authorization: Bearer <token>"}},
      {"an API key header's value runs to the end of the header",
       "api_key_header",
       {
           "X-Api-Key: <<Parapet3&Merlon#52k>>",
           "DD-API-KEY: <<f3c1a9e07b5d2846e1c09f7a2b4d6e83>>",
           "DD-APPLICATION-KEY: <<9d2e4f6a8b0c1d3e5f7a9b1c3d5e7f9a0b2c4d6e>>",
       },
       {"X-Api-Key: ${API_KEY}"}},
      {"credentials a call takes by position",
       "credential_argument",
       {
           "conn = SMBConnection('scanner', '<<Sc4n!Box-91>>', 'client', 'fileserver')",
           "req.SetBasicAuth(\"jenkins\", \"<<J3nk1ns-Tok7>>\")",
           "my $dbh = DBI->connect($dsn, 'report', '<<Rep0rt#Pw55>>');",
           "headers.Authorization = 'Basic ' + btoa('jenkins:<<Bu1ld3r!pass>>')",
       },
       {
           "conn = SMBConnection(user, password, 'client', 'fileserver')",
           "req.SetBasicAuth(user, pass)",
           "db = mysql.connector.connect('localhost', 'root')",
           "btoa(user + ':' + password)",
       }},
      {"user and password joined in a command or a connection string",
       "command_line_password",
       {
           "sqlplus scott/<<T1ger!Orcl>>@orcl",
           "plink -ssh -pw <<Pl1nk#Pass>> admin@10.0.0.5",
           "ipmitool -I lanplus -H bmc01 -U ADMIN -P <<Ipm1-Secret>> chassis status",
           "http -a alice:<<H77pie!pw>> https://api.example.com/me",
           "curl --proxy-user proxy:<<Pr0xy$Pass>> https://example.com",
           "net user backup <<B4ckup!2024>> /add",
           "echo 'deploy:<<D3ploy-Chpw>>' | sudo chpasswd",
       },
       {
           "sqlplus /nolog",
           "net user backup /delete",
           "http -a alice https://api.example.com/me",
           "echo \"$USER:$PASS\" | chpasswd",
       }},
      {"a JDBC URL with its user and password",
       "command_line_password",
       {"jdbc:oracle:thin:scott/<<T1ger!Thin>>@db.example.com:1521:orcl"},
       {"jdbc:oracle:thin:@db.example.com:1521:orcl"}},
      {"a secret store's value",
       "command_line_password",
       {
           "aws ssm put-parameter --name /prod/db_password --value <<Ssm-Pr0d#77>> --type "
           "SecureString",
           "az keyvault secret set --vault-name kv1 --name dbpw --value <<Kv$ecret-42x>>",
       },
       {"aws ssm put-parameter --name /prod/db_password --value file://pw.txt --type "
        "SecureString"}},
      {"configuration forms of code and build files",
       "secret_assignment",
       {
           "export TF_VAR_db_password=<<Tf-Var#Pw9>>",
           "os.Setenv(\"DB_PASSWORD\", \"<<G0-Setenv!x>>\")",
           "password = os.getenv('DB_PASSWORD', '<<Def4ult-Pw!>>')",
           "viper.SetDefault(\"database.password\", \"<<V1per-Def!>>\")",
           "'password' => '<<Php-Arr4y#1>>',",
       },
       {
           "os.Setenv(\"DB_PASSWORD\", password)",
           "password = os.getenv('DB_PASSWORD', '')",
           "'password' => env('DB_PASSWORD'),",
       }},
      {"a Kubernetes container's environment",
       "secret_config_key",
       {"env:\n  - name: DB_PASSWORD\n    value: \"<<K8s-Env!Pw7>>\""},
       {"env:\n  - name: DB_PASSWORD\n    valueFrom:\n      secretKeyRef: {name: db, key: pw}"}},
      {"protocol verbs",
       "command_line_password",
       {
           "USER anonymous\nPASS <<Ftp-Pa55!x>>",
           "a001 LOGIN alice <<Imap#Pass9>>",
           "/msg NickServ IDENTIFY <<N1ckServ-pw>>",
       },
       {"PASS ********", "a001 LOGIN alice \"\""}},
      {"a password a tool prints",
       "labeled_secret",
       {
           "[Note] A temporary password is generated for root@localhost: <<k&7eR!q2;Xa>>",
           "Please use the following password to proceed to installation:\n\n"
           "<<4f1c2a9e8b7d6c5e4f3a2b1c0d9e8f7a>>\n",
       },
       {"A temporary password is generated for each new account and sent by mail."}},
      {"seed words and session cookies",
       "labeled_secret",
       {"mnemonic: <<legal winner thank year wave sausage worth useful legal winner thank "
        "yellow>>"},
       {"the mnemonic: a phrase of twelve words"}},
      {"a session cookie",
       "secret_config_key",
       {"Set-Cookie: sessionid=<<x8Kq2mZ7pL4vN9r3T>>; HttpOnly; Path=/"},
       {"Set-Cookie: sessionid=deleted; expires=Thu, 01 Jan 1970 00:00:00 GMT"}},
      {"paths, links and names are no tokens",
       "high_entropy_token",
       {"blob <<Qm9vZ2xlLXNpZ25pbmctc2VjcmV0LXZhbHVlLTEyMzQ1Njc4OTBh>>"},
       {
           "File \"/usr/lib/python3/dist-packages/requests_toolbelt/multipart/encoder.py\", "
           "line 3",
           "https://developer.mozilla.org/en-US/docs/Web/JavaScript/Reference/Global_Objects/Date",
           "https://stackoverflow.com/questions/28531705/"
           "how-to-disable-warnings-in-python#28531705",
           "OPENSSL_sk_zero(ossl_check_OSSL_CRMF_CERTID_sk_type(sk))",
           "#ifndef BOOST_QVM_49C5A1042AEF11DF9603880056D89593",
           "\"integrity\": "
           "\"sha512-dGhpcyBpcyBub3QgYSBzZWNyZXQgYnV0IGEgaGFzaCBvZiBwdWJsaWMgY29udGVudA==\"",
           "-----BEGIN CERTIFICATE-----\n"
           "MIIEkTCCA3mgAwIBAgIERWtQVDANBgkqhkiG9w0BAQUFADCBsDELMAkGA1UEBhMC\n"
           "-----END CERTIFICATE-----",
           "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl "
           "dev@box",
       }},
      {"a tool's password variable, its name glued to PASS",
       "secret_env_assignment",
       {
           "SSHPASS=<<Env-Ssh#P4ss>> sshpass -e ssh admin@host",
           "export SSHPASS='<<Kx7!mQ2vLp9z>>'",
           "  SSHPASS: \"<<Zr8nVb2cLe4K>>\"",
       },
       {
           "BYPASS=1 make test",
           "export COMPASS=/usr/local/bin/compass",
           "SSHPASS=$(cat ~/.ssh/pw) sshpass -e ssh host",
           "MULTIPASS=enabled",
       }},
      {"a credential-named environment variable given a literal in code",
       "secret_assignment",
       {
           "os.environ[\"DB_PASSWORD\"] = \"<<Py-Env1ron!x>>\"",
           "os.environ['API_TOKEN']='<<Tk7#vB2nXz9q>>'",
           "const secret = process.env.JWT_SECRET || '<<Jwt-Fallb4ck!x>>';",
           "const key = process.env.STRIPE_API_KEY ?? \"<<Zq8-Lm2Vx7Np>>\";",
           "process.env[\"ADMIN_PASSWORD\"] = \"<<Adm1n!Pw-42>>\";",
           "ENV['REDIS_PASSWORD'] = '<<R3dis-Env!9>>'",
           "$_ENV['DB_PASS_SECRET'] = '<<Php-Env#77x>>';",
           "password = os.environ.get(\"DB_PASSWORD\") or \"<<G3t-Env!Pw8>>\"",
       },
       {
           "os.environ[\"DB_PASSWORD\"] = getpass.getpass()",
           "if (process.env.JWT_SECRET === 'changeme') throw new Error('set it');",
           "const secret = process.env.JWT_SECRET || '';",
           "os.environ[\"DB_PASSWORD\"] = \"${DB_PASSWORD}\"",
           "process.env.SECRET_NAME = 'prod/db/credentials'",
           "os.environ[\"DB_PASSWORD\"] = \"not-needed\"",
       }},
      {"npm's basic-auth settings",
       "secret_config_key",
       {
           "//npm.example.org/:_password=<<TnBtLVBhc3N3MHJkIQ==>>",
           "_auth=<<ZGVwbG95OlMzY3JldC1OcG0h>>",
           "//registry.example.org/:_auth = \"<<Y2k6Q2ktTnBtIzQy>>\"",
       },
       {
           "//npm.example.org/:_password=${NPM_PASSWORD}",
           "//registry.npmjs.org/:_auth=$NPM_AUTH",
           "the _auth setting is base64 of user:password",
       }},
      {"a bearer token given to curl",
       "command_line_password",
       {
           "curl --oauth2-bearer <<Tk-Bearer!92x>> https://example.org/v1",
           "curl -s --oauth2-bearer=<<Tk-Bearer!92x>> https://api.example.org",
       },
       {"curl --oauth2-bearer \"$TOKEN\" https://example.org/v1"}},
      // The older entropy rule reads the token after its dot and keeps its
      // id; the option's rule carries the finding back over the head.
      {"a bearer token given to curl, of high entropy",
       "high_entropy_token",
       {"curl --oauth2-bearer <<ya29.a0Af4kQpZ8tRv2LmN7xW3cY6dS9gB1hJ5kE0uT4iO>> "
        "https://example.org/v1"},
       {}},
      {"password options that tools' documentation names so",
       "command_line_password",
       {
           "cqlsh -u cassandra -p <<Cq1sh-Pw!77>> 10.0.0.9",
           "cqlsh --username=app --password=<<Cq1sh-Eq#8>> db.lan 9042",
           "snmpwalk -v3 -l authPriv -u monitor -a SHA -A <<Snmp-Auth!Pw9>> -x AES 10.0.0.1",
           "snmpget -v3 -u ops -l authPriv -a SHA -A $SNMP_AUTH -x AES -X <<Snmp-Pr1v#Pw>> h "
           "sysName.0",
           "nodetool -h 10.0.0.9 -u jmx -pw <<N0detool!Pw>> status",
           "vsql -h vertica.lan -U dbadmin -w <<Vert1ca-Pw#5>> -d analytics",
           "hdbsql -n hana.lan:30015 -u SYSTEM -p <<H4na-Sys!pw>> \"SELECT 1 FROM DUMMY\"",
           "ncftpput -u upload -p <<Ncftp-Up!9x>> ftp.example.org /incoming file.tgz",
       },
       {
           "cqlsh -u cassandra 10.0.0.9",
           "snmpwalk -v2c -c public 10.0.0.1 -A",
           "snmpwalk -v3 -l authNoPriv -u monitor -a SHA -A $SNMP_AUTH 10.0.0.1",
           "nodetool -h 10.0.0.9 -p 7199 status",
           "vsql -h vertica.lan -U dbadmin -w $VSQL_PASSWORD",
       }},
      // The older entropy rule reads the key (its run holds the name and
      // "=", which stay readable) and keeps its id; the connection string's
      // rule carries the finding over the padding the entropy rule stops
      // before.
      {"an Azure connection string's key, whole",
       "high_entropy_token",
       {
           "AccountName=store1;AccountKey=<<"
           "Kq7vB2nXz9kLm4Np8Rt5Yh3Bs6Gf0Ju2Ei9Ao4Zq9Lm2Vx7Np4Kc8Wd1Rt5Yh3Bs6Gf0Ju2Ei9Ao4Zq9Lm2Vx7N"
           "p4Kc8==>>;"
           "EndpointSuffix=core.windows.net",
           "Endpoint=sb://bus1.servicebus.windows.net/"
           ";SharedAccessKeyName=RootManageSharedAccessKey;"
           "SharedAccessKey=<<Hn4tXq8wPz2Lk9Vb7nQ2xLp9kZr8nVb2cLe4=>>",
       },
       {"AccountName=devstoreaccount1;AccountKey=${STORAGE_KEY};EndpointSuffix=core.windows.net"}},
      {"a short Azure key",
       "connection_string_password",
       {"AccountName=dev;AccountKey=<<Kq7#vB2nXz9kLm4Np8==>>;EndpointSuffix=core.windows.net"},
       {}},
      {"network devices' configurations",
       "secret_config_key",
       {
           "enable secret 5 <<$1$mERr$hx5rVt7rPNoS4wqbXKX7m0>>",
           "username admin privilege 15 password 0 <<Rtr-Adm1n!x>>",
           " password 7 <<0822455D0A16>>",
           "crypto isakmp key <<Ik3-PreShared>> address 203.0.113.9",
           "tacacs-server host 10.1.1.5 key 7 <<045802150C2E>>",
           " ip ospf message-digest-key 1 md5 <<0spf-Dig3st>>",
           " key-string 7 <<1511021F0725>>",
           "authentication-key \"<<$9$dkmfQ9pB1hcl>>\"; ## SECRET-DATA",
           "snmp-server community <<Mon1tor-Ro>> RO",
           "rocommunity <<Snmpd-C0mm>> 10.0.0.0/8",
           "snmpget -v2c -c <<Fl00r3-Ro>> 10.0.0.1 sysName.0",
           "username admin password <<gondola-ride>> privilege 15",
           " neighbor 10.0.0.2 password <<brambling>>",
           "radius-server host 10.1.1.6 auth-port 1812 acct-port 1813 key <<quillfeather>>",
           "password manager user-name admin plaintext <<nettlewood>>",
           "  wpa-passphrase <<lindenleaf>>",
           "        set psksecret <<quicklime>>",
           "set system login user admin authentication plaintext-password <<greenfinch>>",
           "set network ike gateway gw1 authentication pre-shared-key key <<tamarack>>",
           "set security ike policy p1 pre-shared-key ascii-text \"<<hollowreed>>\"",
           "snmp-server user monitor network-operator auth sha <<pumpkin-spice>>",
           "set service snmp community <<oriole>> authorization ro",
           "set snmp community <<quasar-ro>> authorization read-only",
       },
       {
           "snmp-server community public RO",
           "snmpwalk -v2c -c public 10.0.0.1",
           "password encryption aes",
           "the authentication-key statement names the key",
           " neighbor 10.0.0.2 password 7 ${BGP_KEY}",
           "set snmp community public authorization read-only",
       }},
      {"services' configuration forms",
       "secret_config_key",
       {
           "smtp_sasl_password_maps = static:relay@example.org:<<Pf-Relay9!>>",
           "<auth-user-pass>\nvpnuser\n<<Vpn-Inl1ne!>>\n</auth-user-pass>",
           "fetch(\"https://app.example.org/api\", {headers: {\"cookie\": "
           "\"_session_id=<<a8f3k2m9q7w1z5x4c6v8b0n2>>\"}})",
       },
       {"smtp_sasl_password_maps = hash:/etc/postfix/sasl_passwd"}},
      {"a Sentry DSN's key",
       "url_password",
       {"sentry_sdk.init(dsn=\"https://"
        "<<3f2a9c1e7b5d4a8e9f0c1b2d3e4f5a6b>>@o12345.ingest.sentry.io/"
        "67890\")"},
       {"sentry_sdk.init(dsn=os.environ[\"SENTRY_DSN\"])"}},
      {"commands that take a secret by position or as a pair",
       "command_line_password",
       {
           "nmcli con modify home wifi-sec.psk \"<<Sunny-Garden-77>>\"",
           "db2 connect to SAMPLE user db2inst1 using <<Db2-Pass77>>",
           "mc alias set myminio http://minio:9000 minioadmin <<Minio7-Secret>>",
           "b2 authorize-account 0012ab34cd56 <<K001xyzABCdef123>>",
           "skopeo copy --dest-creds ci:<<Sk0peo-Pw!>> docker://a docker://b",
           "java -jar jenkins-cli.jar -s http://ci:8080 -auth admin:<<Jenk7-Tok>> build x",
           "ykman piv access change-pin --pin <<736104>>",
       },
       {
           "nmcli con modify home wifi-sec.psk \"$WIFI_PSK\"",
           "ykman piv access change-pin --pin 123456",
           "java -jar jenkins-cli.jar -s http://ci:8080 -auth @creds.txt build x",
       }},
      {"calls whose parameters name the password",
       "credential_argument",
       {
           ".basic_auth(\"admin\", Some(\"<<Rust-Basic7>>\"))",
           "Net::SMTP.start('smtp.example.com', 25, 'example.com', 'user', '<<Smtp-Pw77>>', "
           ":login)",
           "db.changeUserPassword(\"reporter\", \"<<Mongo-Pw7>>\")",
           "EXEC sp_addlogin 'app', '<<SqlLogin-77>>'",
       },
       {".basic_auth(user, Some(password))", "db.changeUserPassword(\"reporter\", pw)"}},
      {"an exporter's header list",
       "api_key_header",
       {"OTEL_EXPORTER_OTLP_HEADERS=\"x-honeycomb-team=<<hc7aB3dE5gH7jK9mN1pQ2s>>\""},
       {"OTEL_EXPORTER_OTLP_HEADERS=\"x-honeycomb-dataset=traces\""}},
      {"a literal after a credential key, whatever it is made of",
       "secret_assignment",
       {
           "PASS=<<summer-breeze-2024>>",
           "passwd = <<lighthouse>>",
           "api_secret: <<tiger lemon carpet>>",
           "$cfg['Servers'][$i]['password'] = '<<Bollard7Cress>>';",
           "remotepass = <<Spanker7-Clove>>",
           "const apiKey = \"<<Ab3\\\"xK9mQ2vL7pR4tZ8w>>\";",
           "LICENSE_KEY=<<ab12/Cd34/eF56/gH78/iJ90>>",
           "pin: <<4821>>",
           "YUBIKEY_PIN=<<290417>>",
           "local pw = os.getenv(\"DB_PASSWORD\") or \"<<Lua-Fallback>>\"",
       },
       {
           "{ token = this.currToken; }",
           "var x = this.currToken;",
           "password: 'required|min:8|confirmed'",
           "passwd:         files systemd",
           "pin: 1234",
           "MULTIPASS=enabled",
           "password = input.password || process.env.NPM_PASSWORD",
       }},
      {"a literal holding a bar is no list of validation rules",
       "labeled_secret",
       {"{\"password\": \"<<a|dminsky>>\"}"},
       {"{\"password\": \"required|min:8|confirmed\"}"}},
      {"a label's literal, whatever it is made of",
       "labeled_secret",
       {"password: <<CorrectHorseBatteryStaple>>", "Password:\t<<reset-Kestrel>>"},
       {"Password:reset", "password: ${DB_PASSWORD}", "password: hashedPassword"}},
      {"a directive's value after its key",
       "secret_assignment",
       {
           "set password \"<<Kitchen-Table-Lamp>>\"",
           "storePassword '<<Sextant-Brume-12>>'",
           "AuthLDAPBindPassword \"<<Plinth8!Vervain>>\"",
           "    auth_pass <<7193>>",
       },
       {"Password reset", "secret sauce"}},
  };
  // Sample values are chosen for the check they meet, so replacing one with a similar value can
  // quietly stop testing it. "required|min:8|confirmed" is left alone because IsValidationRules
  // splits it at the bars, drops ":8", and finds "required", "min" and "confirmed" all in its
  // list. "a|dminsky" holds a bar too, but fails at its first part, "a", and stays a secret.
  // Likewise "--pin 123456" counts up and is left, while 736104 starts with a step of -4 and is
  // found. A new find also needs its unmarked parts, such as user names and hosts, to survive the
  // whole scan.
  return families;
}

}  // namespace strovia::redact::testing
