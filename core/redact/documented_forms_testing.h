// Credentials as the tools' own manuals and reference guides write them
// (netrc and apt's auth.conf, wpa_supplicant, hostapd, FreeRADIUS, slapd,
// nslcd, mutt, Dovecot, mount.cifs, JDBC, MySQL's option files, Ansible,
// Django, Terraform, Docker, Spring, Helm, Consul, Tomcat, PKCS#11 and
// YubiKey tools, and keys in the users' own languages), each marking its
// secret "<<...>>", apart from the lines the rules were built from: a
// check of recall on forms the rules did not see. Which rule names a form
// is the golden file's to pin; here each secret must be hidden whole, and
// each look-alike stay whole.
#pragma once

#include <string>
#include <vector>

namespace strovia::redact::testing {

struct DocumentedForms {
  std::string source;
  std::vector<std::string> finds;   // each marks its secret
  std::vector<std::string> leaves;  // ordinary text of the same shape
};

inline const std::vector<DocumentedForms>& DocumentedFormTable() {
  static const std::vector<DocumentedForms> table = {
      {"netrc(5), apt_auth.conf(5)",
       {
           "machine example.org login apt password <<Quarry-Lilac-2>>",
           "machine api.example.com\n  login deploy\n  password <<Hv8qLm3xTz>>",
           "default login anonymous password <<Wren7Slate>>",
       },
       {"machine example.org login apt password $APT_PASSWORD",
        "the machine needs a login and a password to pull",
        "Set default password for encrypted files."}},
      {"wpa_supplicant.conf(5), hostapd.conf, FreeRADIUS clients.conf",
       {"psk=\"<<very secret passphrase>>\"", "wpa_passphrase=<<Harbour-Lights-41>>",
        "secret = <<Radius-Shared-88>>"},
       {"psk=\"\"", "secret = None"}},
      {"slapd.conf(5), nslcd.conf(5)",
       {"rootpw <<Larkspur-Vane-2>>", "bindpw <<Marram-Tusk-4>>"},
       {"rootpw {SSHA}", "bindpw"}},
      {"muttrc, Dovecot, mount.cifs(8)",
       {"set smtp_pass = \"<<Corbel-Ink-9>>\"", "  args = password=<<Ostrich-Quay-12>>",
        "mount -t cifs //nas/share /mnt -o username=ops,password=<<Fjord-Lantern-5>>"},
       {"set smtp_pass = $SMTP_PASS", "mount -t cifs //nas/share /mnt -o credentials=/root/.cifs"}},
      {"JDBC URLs, MySQL option files",
       {"jdbc:mysql://db.internal:3306/app?user=app&password=<<Larch-Drum-4>>",
        "[client]\nuser = backup\npassword = <<Slate-Wren-8>>"},
       {"[client]\nuser = backup\npassword =", "jdbc:mysql://db.internal:3306/app?user=app"}},
      {"Ansible, Django, Terraform, Spring, Helm, Consul",
       {
           "ansible_become_pass: <<Cobalt-Finch-6>>",
           "        'PASSWORD': '<<Tamarind-Sail-1>>',",
           "  password = \"<<Basalt-Orchid-5>>\"",
           "spring.datasource.password=<<Quarry-Lilac-2>>",
           "  rootPassword: \"<<Vesper-Cliff-4>>\"",
           "acl_master_token = \"<<b1c2d3e4-f5a6-4b7c-8d9e-0f1a2b3c4d5e>>\"",
       },
       {"  password = var.db_password", "        'PASSWORD': os.environ['DB_PASSWORD'],",
        "ansible_become_pass: \"{{ vault_become_pass }}\""}},
      {"docker run(1), tomcat-users.xml",
       {"docker run -e POSTGRES_PASSWORD=<<Harrow-Mint-3>> -d postgres",
        "<user username=\"tomcat\" password=\"<<Gable-Rook-3>>\" roles=\"manager-gui\"/>"},
       {"docker run -e POSTGRES_PASSWORD_FILE=/run/secrets/db -d postgres",
        "<user username=\"tomcat\" password=\"\" roles=\"manager-gui\"/>"}},
      {"keys in the users' own languages",
       {
           "Mot de passe : <<Brioche-Lune-9>>",
           "Passwort: <<Tannenzapfen-Sieben>>",
           "contraseña = <<Pimiento-Rojo-3>>",
           "비밀번호: <<Hanbok-Seoul-8>>",
           "пароль: <<Береза-Ветер-2>>",
           "hasło = <<Wisła-Most-7>>",
           "senha_bd=<<Caju-Verde-5>>",
       },
       {"Mot de passe oublié ?", "Passwort vergessen", "пароль: ${DB_PASS}"}},
      {"PINs and PUKs: SIM cards, PKCS#11 and YubiKey tools",
       {
           "SIM PIN: <<4827>>",
           "\"pin\": \"<<502913>>\"",
           "PUK = <<73920481>>",
           "pkcs11-tool --login --pin <<648213>> --list-objects",
           "ykman piv access change-pin --new-pin <<583920>>",
       },
       {"pin: 0000", "PIN: 1234", "pin_count: 3", "spinner: 4827",
        "pkcs11-tool --login --pin $PIN --list-objects"}},
  };
  return table;
}

}  // namespace strovia::redact::testing
