#include "stats/host/service_list.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <vector>

#include "base/text_lines.h"
#include "base/unicode.h"

namespace corvanel {
namespace {

constexpr auto kSoftwareNames = std::to_array<std::string_view>(
    {"nginx",  "apache2",  "sshd",      "tomcat",   "mariadb",   "php-fpm",  "mysqld",  "httpd",
     "vsftpd", "mysql",    "named",     "csf",      "memcached", "postgres", "mongod",  "postfix",
     "redis",  "keydb",    "varnish",   "lighttpd", "lsws",      "haproxy",  "couchdb", "arangodb3",
     "ufw",    "iptables", "firewalld", "rabbitmq", "dnsmasq"});

// The names are plain words: searching them as regular expressions is a substring search.
constexpr bool namesAreLiteral() {
  for (std::string_view n : kSoftwareNames) {
    for (char c : n) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}
static_assert(namesAreLiteral());

// The bar goes before each name but the first, giving "nginx|apache2|...|dnsmasq". A bar at either
// end would add an empty alternative to the grep pattern, and that matches every line.
std::string joinedNames() {
  std::string out;
  for (std::string_view n : kSoftwareNames) {
    if (!out.empty()) out.push_back('|');
    out.append(n);
  }
  return out;
}

// The full Unicode case tables of the C.UTF-8 locale, whatever locale the process runs in.
locale_t utf8Locale() {
  // Created once and kept for the life of the process. A failed creation is kept as well: the null
  // handle makes the callers leave non-ASCII characters unchanged.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const locale_t loc = utf8Locale();
  return loc ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), loc)) : r;
}

// The special ranges must be tested before towupper_l, which would give the full upper form.
// Digraphs come in threes with the title form in the middle: for 0x1C9, (0x1C9 - 0x1C4) / 3 * 3 is
// 3, so the result is 0x1C8.
char32_t titleRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  // The digraphs have a title form between their upper and lower forms.
  if (r >= 0x1C4 && r <= 0x1CC) return 0x1C5 + (r - 0x1C4) / 3 * 3;
  if (r >= 0x1F1 && r <= 0x1F3) return 0x1F2;
  // Georgian Mkhedruli letters are their own title case (their upper case is Mtavruli).
  if ((r >= 0x10D0 && r <= 0x10FA) || (r >= 0x10FD && r <= 0x10FF)) return r;
  const locale_t loc = utf8Locale();
  return loc ? static_cast<char32_t>(::towupper_l(static_cast<wint_t>(r), loc)) : r;
}

bool isLetterRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  const locale_t loc = utf8Locale();
  return loc && ::iswalpha_l(static_cast<wint_t>(r), loc);
}

bool startsWordAfter(char32_t prev) {
  // White space is tested first so that white space beyond ASCII still begins a word; the next
  // line refuses every other non-ASCII character.
  if (isSpaceRune(prev)) return true;
  if (prev >= 0x80) return false;
  const bool alnum =
      (prev >= 'a' && prev <= 'z') || (prev >= 'A' && prev <= 'Z') || (prev >= '0' && prev <= '9');
  return !alnum && prev != '_';
}

std::string_view trimBullets(std::string_view line) {
  static constexpr std::string_view kBullet = "\u25CF";
  while (line.starts_with(kBullet)) line.remove_prefix(kBullet.size());
  while (line.ends_with(kBullet)) line.remove_suffix(kBullet.size());
  return line;
}

// start is npos between tokens, otherwise the index where the current token began. The tokens are
// views into text, so text must outlive out.
void spaceTokens(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    // The index before decoding: a token has to end in front of the separator, however many bytes
    // that separator takes.
    const std::size_t at = pos;
    const char32_t r = decodeRune(text, pos);
    if (isSpaceRune(r)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A token that runs to the end of the text has no separator after it to close it.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
}

// Lowering comes first because titleCase leaves the letters inside a word alone: "LOADED" becomes
// "loaded", then "Loaded".
std::string lowerTitle(std::string_view text) { return titleCase(toLowerUnicode(text)); }

}  // namespace

std::string toLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t r = decodeRune(text, pos);
    // A genuine U+FFFD in the text takes three bytes, so a replacement rune that consumed only one
    // byte marks an invalid byte.
    if (r == kReplacementRune && pos - at == 1) {
      out.append(text.substr(at, 1));  // an invalid byte is kept as it was
    } else {
      appendRune(out, lowerRune(r));
    }
  }
  return out;
}

std::string titleCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool wordStart = true;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t r = decodeRune(text, pos);
    if (r == kReplacementRune && pos - at == 1) {
      out.append(text.substr(at, 1));
    } else {
      appendRune(out, wordStart && isLetterRune(r) ? titleRune(r) : r);
    }
    wordStart = startsWordAfter(r);
  }
  return out;
}

List<Service> parseServices(std::string_view output) {
  std::vector<Service> services;
  std::vector<std::string_view> tokens;
  for (std::string_view line : splitLines(output)) {
    // The carriage return has to go before trimBullets, which looks only at the very end of the
    // line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    spaceTokens(trimBullets(line), tokens);
    // The fifth token starts the description, so a unit printed without one is left out.
    if (tokens.size() < 5) continue;
    std::string description;
    for (std::size_t i = 4; i < tokens.size(); ++i) {
      if (i > 4) description.push_back(' ');
      description.append(tokens[i]);
    }
    // "nginx.service loaded active running web server" gives "Nginx.Service", "Loaded", "Active",
    // "Running" and "Web Server".
    services.push_back({lowerTitle(tokens[0]), lowerTitle(tokens[1]), lowerTitle(tokens[2]),
                        lowerTitle(tokens[3]), lowerTitle(description)});
  }
  if (services.empty()) return std::nullopt;
  return services;
}

std::span<const std::string_view> softwareNames() { return kSoftwareNames; }

// The single quotes keep the shell from reading the bars as pipes and the parentheses as a
// subshell. The characters namesAreLiteral admits cannot end the quoting.
std::string softwareSearchCommand() { return "ps aux | grep -E '(" + joinedNames() + ")'"; }

List<std::string> matchSoftwares(std::string_view output) {
  const std::string searchText = joinedNames();
  std::vector<std::string_view> lines;
  for (std::string_view line : splitLines(output)) {
    // A line holding the whole joined pattern contains every name, so keeping it would report all
    // the programs as present.
    if (trimSpace(line).empty() || line.find(searchText) != std::string_view::npos) continue;
    lines.push_back(line);
  }
  std::vector<std::string> found;
  // Looping over names on the outside gives table order, and the break lists a name once however
  // many lines mention it.
  for (std::string_view name : kSoftwareNames) {
    for (std::string_view line : lines) {
      if (line.find(name) != std::string_view::npos) {
        found.emplace_back(name);
        break;
      }
    }
  }
  if (found.empty()) return std::nullopt;
  return found;
}

}  // namespace corvanel
