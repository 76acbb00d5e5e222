#include "core/redact/key_words.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "core/base/text.h"
#include "core/redact/made_of.h"
#include "core/redact/rules.h"

namespace strovia::redact::internal {
namespace {

struct KeyWord {
  std::string_view word;  // as users write it; a blank joins the words of a phrase
  KeyKind kind = KeyKind::kSecret;
};

// The words for a password, a secret, a key or a PIN, in the twenty most
// spoken languages and the others people write configuration in, with and
// without their accents (folding reads both the same; the plain spelling
// stands here where users type it without the accent's key, as "haslo").
constexpr KeyWord kKeyWords[] = {
    // English.
    {"password"},
    {"passwd"},
    {"passphrase"},
    {"pass phrase"},
    {"passcode", KeyKind::kPin},
    {"pass"},
    {"pwd"},
    {"pw"},
    {"secret", KeyKind::kKey},
    {"api key", KeyKind::kKey},
    {"api secret", KeyKind::kKey},
    {"app secret", KeyKind::kKey},
    {"client secret", KeyKind::kKey},
    {"secret key", KeyKind::kKey},
    {"access key secret", KeyKind::kKey},
    {"token", KeyKind::kKey},
    {"psk", KeyKind::kKey},
    {"private key", KeyKind::kKey},
    {"access key", KeyKind::kKey},
    {"license key", KeyKind::kKey},
    {"licence key", KeyKind::kKey},
    {"master key", KeyKind::kKey},
    {"encryption key", KeyKind::kKey},
    {"signing key", KeyKind::kKey},
    {"app key", KeyKind::kKey},
    {"auth key", KeyKind::kKey},
    {"pin", KeyKind::kPin},
    {"pin code", KeyKind::kPin},
    {"puk", KeyKind::kPin},
    {"puk code", KeyKind::kPin},
    // Mandarin Chinese, simplified and traditional; Japanese; Korean.
    {"密码"},
    {"密碼"},
    {"口令"},
    {"密钥", KeyKind::kKey},
    {"密鑰", KeyKind::kKey},
    {"令牌", KeyKind::kKey},
    {"パスワード"},
    {"暗証番号", KeyKind::kPin},
    {"秘密鍵", KeyKind::kKey},
    {"合言葉"},
    {"비밀번호"},
    {"암호"},
    {"패스워드"},
    {"비번"},
    // Hindi, Marathi and Nepali; Bengali; Urdu; Punjabi; Gujarati; Telugu;
    // Tamil; Kannada.
    {"पासवर्ड"},
    {"कूटशब्द"},
    {"संकेतशब्द"},
    {"পাসওয়ার্ড"},
    {"পাসওয়ার্ড"},
    {"پاس ورڈ"},
    {"ਪਾਸਵਰਡ"},
    {"પાસવર્ડ"},
    {"పాస్‌వర్డ్"},
    {"கடவுச்சொல்"},
    {"ಪಾಸ್‌ವರ್ಡ್"},
    // Spanish; Portuguese; French; German; Italian.
    {"contraseña"},
    {"clave"},
    {"clave secreta", KeyKind::kKey},
    {"clave de acceso"},
    {"senha"},
    {"palavra passe"},
    {"chave secreta", KeyKind::kKey},
    {"chave de acesso"},
    {"mot de passe"},
    {"mdp"},
    {"clé secrète", KeyKind::kKey},
    {"jeton", KeyKind::kKey},
    {"code secret", KeyKind::kKey},
    {"passwort"},
    {"kennwort"},
    {"geheimer schlüssel", KeyKind::kKey},
    {"api schlüssel", KeyKind::kKey},
    {"chiave segreta", KeyKind::kKey},
    // Russian, Ukrainian, Bulgarian, Serbian; Polish; Czech and Slovak;
    // Slovenian and Croatian.
    {"пароль"},
    {"парола"},
    {"лозинка"},
    {"секретный ключ", KeyKind::kKey},
    {"секретний ключ", KeyKind::kKey},
    {"токен", KeyKind::kKey},
    {"hasło"},
    {"haslo"},
    {"heslo"},
    {"geslo"},
    {"lozinka"},
    // Arabic; Persian; Hebrew; Turkish.
    {"كلمة المرور"},
    {"كلمة السر"},
    {"رمز عبور"},
    {"کلمه عبور"},
    {"گذرواژه"},
    {"סיסמה"},
    {"סיסמא"},
    {"şifre"},
    {"parola"},
    {"gizli anahtar", KeyKind::kKey},
    // Indonesian and Malay; Vietnamese; Thai; Swahili; Hausa; Amharic.
    {"kata sandi"},
    {"sandi"},
    {"kata laluan"},
    {"mật khẩu"},
    {"รหัสผ่าน"},
    {"nenosiri"},
    {"nywila"},
    {"kalmar sirri"},
    {"የይለፍ ቃል"},
    // Dutch; Scandinavian; Finnish; Hungarian; Romanian; Greek.
    {"wachtwoord"},
    {"geheime sleutel", KeyKind::kKey},
    {"lösenord"},
    {"passord"},
    {"adgangskode"},
    {"kodeord"},
    {"salasana"},
    {"jelszó"},
    {"parolă"},
    {"κωδικός"},
    // Catalan; Estonian; Latvian; Lithuanian; Icelandic; Polish's "API key".
    {"contrasenya"},
    {"parool"},
    {"parole"},
    {"slaptažodis"},
    {"lykilorð"},
    {"klucz api", KeyKind::kKey},
};

// What a key may carry after its word: where it is used, or which of two
// (other languages' words for a database or an admin among them).
constexpr std::string_view kQualifiers[] = {
    "db",   "bd",         "bdd",    "sql",    "app",          "admin",     "adm",    "root",
    "user", "usr",        "prod",   "dev",    "test",         "smtp",      "mail",   "ftp",
    "ssh",  "wifi",       "vpn",    "api",    "web",          "srv",       "server", "master",
    "new",  "old",        "nuevo",  "nueva",  "nouveau",      "neu",       "novo",   "nova",
    "yeni", "бд",         "админ",  "новый",  "데이터베이스", "datenbank", "banco",  "bazy",
    "baza", "veritabani", "admina", "админа", "адміна",
};

std::string Folded(std::string_view word) {
  const MatchText folded(word);
  return base::ToLower(folded.view());
}

// The Latin letter a letter of another script reads as inside a Latin word
// (folding reads "пароль_бд" partly so), or the letter itself.
std::string LookAlike(std::string_view letter) {
  if (letter.size() == 1) return std::string(letter);
  if (letter == "\u03c2") return "\u03c3";  // a final sigma is a sigma
  for (const std::string& form : {std::string(letter), base::ToUpper(letter)}) {
    const std::string latin = Folded("x" + form);
    if (latin.size() > 1 && latin.substr(1) != base::ToLower(form)) return latin.substr(1);
  }
  return std::string(letter);
}

// `lower` with each letter as LookAlike reads it: the same text whichever
// way folding read its letters.
std::string Canonical(std::string_view lower) {
  std::string out;
  for (size_t i = 0; i < lower.size();) {
    const auto width = static_cast<size_t>(std::max(1, base::DecodeRune(lower, i).width));
    out += LookAlike(lower.substr(i, width));
    i += width;
  }
  return out;
}

// A letter of a pattern's word, as either reading of it.
std::string EitherReading(std::string_view letter) {
  const std::string quoted = RE2::QuoteMeta(letter);
  const std::string other = LookAlike(letter);
  if (other == letter) return quoted;
  return "(?:" + quoted + "|" + RE2::QuoteMeta(other) + ")";
}

struct Word {
  std::string letters;  // folded, lower case, the blanks gone
  std::string pattern;  // folded, each blank any separator or none, spelled out
  KeyKind kind;
};

const std::vector<Word>& Words() {
  static const std::vector<Word>* words = [] {
    auto* out = new std::vector<Word>();
    for (const KeyWord& k : kKeyWords) {
      const std::string folded = Folded(k.word);
      Word w{"", "", k.kind};
      // Each way of writing the words apart spelled out ("api key",
      // "api_key", "apikey", ...), rather than "[ _.-]?" between them, so
      // that the literals the scanner reads lines for are whole keys and
      // not their first words ("api", "client"), which most lines of code
      // hold.
      std::vector<std::string> ways = {""};
      for (std::string_view part : base::Split(folded, " ")) {
        if (part.empty()) continue;
        std::string spelled;
        for (size_t i = 0; i < part.size();) {
          const auto width = static_cast<size_t>(std::max(1, base::DecodeRune(part, i).width));
          spelled += EitherReading(part.substr(i, width));
          i += width;
        }
        std::vector<std::string> longer;
        for (const std::string& way : ways) {
          if (way.empty()) {
            longer.push_back(spelled);
            continue;
          }
          for (std::string_view apart : {"", " ", "_", "\\.", "-"}) {
            longer.push_back(way + std::string(apart) + spelled);
          }
        }
        ways = std::move(longer);
        w.letters += Canonical(part);
      }
      w.pattern = ways.size() == 1 ? ways.front() : "(?:" + base::Join(ways, "|") + ")";
      if (std::none_of(out->begin(), out->end(),
                       [&](const Word& o) { return o.pattern == w.pattern; })) {
        out->push_back(std::move(w));
      }
    }
    // The longer first: an alternation takes the first that matches.
    std::stable_sort(out->begin(), out->end(), [](const Word& a, const Word& b) {
      return a.letters.size() > b.letters.size();
    });
    return out;
  }();
  return *words;
}

// The qualifiers as CredentialKey reads a name: folded, each letter as
// LookAlike reads it.
const std::vector<std::string>& Qualifiers() {
  static const std::vector<std::string>* qualifiers = [] {
    auto* out = new std::vector<std::string>();
    for (std::string_view q : kQualifiers) out->push_back(Canonical(Folded(q)));
    return out;
  }();
  return *qualifiers;
}

bool Separator(char c) { return c == '_' || c == '-' || c == '.' || c == ' ' || c == '\t'; }
bool CapitalLetter(char c) { return c >= 'A' && c <= 'Z'; }
bool AsciiLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::vector<TableWord> KeyWordTable() {
  std::vector<TableWord> out;
  for (const KeyWord& k : kKeyWords) out.push_back({k.word, k.kind});
  return out;
}

const std::string& KeyWordAlternation() {
  static const std::string* alternation = [] {
    auto* out = new std::string("(?:");
    for (const Word& w : Words()) {
      if (out->size() > 3) out->push_back('|');
      out->append(w.pattern);
    }
    out->push_back(')');
    return out;
  }();
  return *alternation;
}

const std::string& KeyQualifierAlternation() {
  static const std::string* alternation = [] {
    auto* out = new std::string("(?:[0-9]{1,2}");
    for (std::string_view q : kQualifiers) {
      const std::string folded = Folded(q);
      out->append("|");
      for (size_t i = 0; i < folded.size();) {
        const auto width = static_cast<size_t>(std::max(1, base::DecodeRune(folded, i).width));
        out->append(EitherReading(std::string_view(folded).substr(i, width)));
        i += width;
      }
    }
    out->push_back(')');
    return out;
  }();
  return *alternation;
}

size_t NameStart(std::string_view text, size_t end) {
  size_t at = end;
  while (at > 0) {
    const auto c = static_cast<unsigned char>(text[at - 1]);
    if (c < 0x80) {
      if (std::isalnum(c) == 0 && c != '_' && c != '.' && c != '-') break;
      --at;
      continue;
    }
    // A letter, mark or digit of another script, read back to its first byte.
    size_t lead = at - 1;
    while (lead > 0 && lead + 4 > at && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) {
      --lead;
    }
    const base::Rune r = base::DecodeRune(text, lead);
    if (lead + static_cast<size_t>(r.width) != at) break;
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(r.value));
    if (category < UTF8PROC_CATEGORY_LU || category > UTF8PROC_CATEGORY_NO) break;
    at = lead;
  }
  return at;
}

KeyOf CredentialKey(std::string_view name) {
  // The name's letters without separators, each with where it stands.
  std::string letters;
  std::vector<size_t> at;
  const std::string lower = base::ToLower(name);
  if (lower.size() != name.size()) return {};  // a case mapping changed its length: no key of ours
  for (size_t i = 0; i < lower.size();) {
    const auto width = static_cast<size_t>(std::max(1, base::DecodeRune(lower, i).width));
    if (!Separator(lower[i])) {
      const std::string canonical = LookAlike(std::string_view(lower).substr(i, width));
      letters += canonical;
      at.insert(at.end(), canonical.size(), i);
    }
    i += width;
  }
  // Where the word may end: at the end, or before a qualifier that stands
  // apart (after a separator, as a capitalised piece, or digits).
  std::vector<size_t> ends = {letters.size()};
  auto qualifier_apart = [&](size_t from) {
    const size_t i = at[from];
    return i > 0 &&
           (Separator(name[i - 1]) || CapitalLetter(name[i]) ||
            (name[i] >= '0' && name[i] <= '9') || static_cast<unsigned char>(name[i]) >= 0x80);
  };
  for (const std::string& q : Qualifiers()) {
    if (letters.size() > q.size() && letters.ends_with(q) &&
        qualifier_apart(letters.size() - q.size())) {
      ends.push_back(letters.size() - q.size());
    }
  }
  size_t digits = letters.size();
  while (digits > 0 && letters[digits - 1] >= '0' && letters[digits - 1] <= '9') --digits;
  if (digits < letters.size() && digits + 2 >= letters.size()) ends.push_back(digits);

  for (const size_t end : ends) {
    for (const Word& w : Words()) {
      if (w.letters.size() > end ||
          std::string_view(letters).substr(0, end).ends_with(w.letters) == false) {
        continue;
      }
      const size_t from = end - w.letters.size();
      // "pwd" alone also names the working directory ("pwd: Jim Meyering"
      // in a list of commands' authors); "pw" alone is too short a name to
      // say more than "db_pw" and "rootpw" do.
      if (from == 0 && letters == "pw") return {};
      if (from == 0) return {true, w.kind, letters == "pwd"};
      const size_t i = at[from];
      if (Separator(name[i - 1])) return {true, w.kind};
      // Scripts without capitals or spaces between words join keys so.
      if (static_cast<unsigned char>(w.letters[0]) >= 0x80) return {true, w.kind};
      // "storePassword", "AuthLDAPBindPassword".
      if (CapitalLetter(name[i]) &&
          (AsciiLowerOrDigit(name[i - 1]) || CapitalLetter(name[i - 1])) &&
          !(CapitalLetter(name[i - 1]) && i + 1 < name.size() && CapitalLetter(name[i + 1]))) {
        return {true, w.kind};
      }
      // A password's word glued to a prefix ("remotepass", "SSHPASS",
      // slapd's "rootpw"), the whole no word. Other words glued so
      // ("mytoken") name too much else.
      const std::string_view glued = std::string_view(letters).substr(0, end);
      const bool ascii = std::all_of(glued.begin(), glued.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      });
      if (ascii && !InWordList(glued) && (w.letters.starts_with("pass") || w.letters == "pw")) {
        return {true, w.kind, true};
      }
    }
  }
  return {};
}

}  // namespace strovia::redact::internal
