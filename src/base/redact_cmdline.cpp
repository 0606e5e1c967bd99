// Scrubbing of other programs' command lines before they leave the host in the process lists.
// Works on words (runs of bytes between blanks or NULs) and, where the text came from
// /proc/<pid>/cmdline, on the arguments the NULs separate.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/redact.h"
#include "base/unicode.h"

namespace corvanel {
namespace {

struct Span {
  std::size_t begin = 0, end = 0;
};

bool isSeparator(char c) { return c == ' ' || c == '\0' || c == '\t' || c == '\n'; }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// The lower-cased parts of an option or key name, split at "-", "_", "." and where a lower-case
// letter meets an upper-case one ("dbPassword": "db", "password").
std::vector<std::string> nameParts(std::string_view name) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '-' || c == '_' || c == '.') {
      if (!parts.back().empty()) parts.emplace_back();
      continue;
    }
    if (isUpper(c) && i > 0 && isLower(name[i - 1]) && !parts.back().empty()) parts.emplace_back();
    parts.back().push_back(asciiLower(c));
  }
  if (parts.back().empty()) parts.pop_back();
  return parts;
}

bool isSecretName(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kSecretWords = {
      "password", "passwd", "pwd",         "pass",       "passphrase",   "token",
      "secret",   "apikey", "requirepass", "masterauth", "authorization"};
  static constexpr std::array<std::string_view, 4> kKeyKinds = {"api", "access", "secret",
                                                                "private"};
  const std::vector<std::string> parts = nameParts(name);
  if (parts.empty() || parts.front() == "no") return false;  // "--no-password" is a switch
  const std::string& last = parts.back();
  if (std::ranges::find(kSecretWords, last) != kSecretWords.end()) return true;
  return last == "key" && parts.size() >= 2 &&
         std::ranges::find(kKeyKinds, parts[parts.size() - 2]) != kKeyKinds.end();
}

std::string_view baseName(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// Programs whose short options carry a password; anywhere else "-p" and "-u" mean something
// else ("-p 8080").
enum class Program { Other, MysqlClient, RedisClient, Sshpass, Curl };

Program programOf(std::string_view word) {
  const std::string_view name = baseName(word);
  // The servers (mysqld, mariadbd) have no "-p".
  if ((name.starts_with("mysql") || name.starts_with("mariadb")) && name != "mysqld" &&
      name != "mariadbd") {
    return Program::MysqlClient;
  }
  if (name == "redis-cli" || name == "keydb-cli") return Program::RedisClient;
  if (name == "sshpass") return Program::Sshpass;
  if (name == "curl") return Program::Curl;
  return Program::Other;
}

bool equalsFold(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::ranges::equal(a, lower, [](char x, char y) { return asciiLower(x) == y; });
}

class Scrubber {
 public:
  explicit Scrubber(std::string_view text) : text_(text) {
    const bool hasNul = text.find('\0') != std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
      if (isSeparator(text[i])) {
        ++i;
        continue;
      }
      std::size_t e = i;
      while (e < text.size() && !isSeparator(text[e])) ++e;
      words_.push_back({i, e});
      i = e;
    }
    // Without NULs the blanks are all that separates arguments. Words come in order, so each
    // argument is found once however many words it holds.
    Span arg;
    for (const Span& w : words_) {
      if (!hasNul) {
        args_.push_back(w);
        continue;
      }
      if (w.begin >= arg.end) {
        const std::size_t nul = text.rfind('\0', w.begin);
        arg.begin = nul == std::string_view::npos ? 0 : nul + 1;
        arg.end = std::min(text.find('\0', w.end), text.size());
      }
      args_.push_back(arg);
    }
  }

  std::string run() {
    Program program = Program::Other;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const Span w = words_[i];
      // A word inside a value already masked is part of that secret.
      if (w.end <= maskedUntil_) continue;
      const std::string_view word = text_.substr(w.begin, w.end - w.begin);
      if (startsCommand(i)) {
        program = programOf(word);
      } else if (program == Program::Sshpass && !word.starts_with('-')) {
        program = programOf(word);  // the command sshpass runs, past its own options
      }
      scanUrls(w);
      scanPairs(i);
      const bool attached = word.size() > 2 && word[0] == '-' && word[1] != '-';
      if ((program == Program::MysqlClient || program == Program::Sshpass) && attached &&
          word[1] == 'p') {
        mask(w.begin + 2, valueEnd(i, w.begin + 2));  // "-psecret"
      } else if (program == Program::Curl && attached && word[1] == 'u') {
        maskAfterColon({w.begin + 2, valueEnd(i, w.begin + 2)});  // "-uuser:secret"
      } else if (program == Program::Curl && (word == "-u" || word == "--user")) {
        if (i + 1 < words_.size()) maskAfterColon(nextValue(i));
      } else if ((program == Program::RedisClient && word == "-a") ||
                 (program == Program::Sshpass && word == "-p") || isSecretOption(word)) {
        i = maskNext(i);
      } else if (word.size() > 1 && word.ends_with(':') &&
                 isSecretName(word.substr(0, word.size() - 1))) {
        i = maskHeaderValue(i);
      }
    }
    return render();
  }

 private:
  // "--name" or "-name" (not "-p": single letters belong to each program) naming a secret.
  static bool isSecretOption(std::string_view word) {
    if (word.starts_with("--")) {
      word.remove_prefix(2);
    } else if (word.size() > 2 && word.starts_with('-')) {
      word.remove_prefix(1);
    } else {
      return false;
    }
    return !word.empty() && std::ranges::all_of(word, isNameChar) && isSecretName(word);
  }

  // Whether word i names the program run: the first word, the first of an argument that is a
  // shell line, or the first after a shell's "|", ";", "&&" or "||". A path such as
  // "/var/lib/mysql" elsewhere must not make the line a MySQL client's.
  bool startsCommand(std::size_t i) const {
    if (i == 0) return true;
    if (text_[words_[i].begin] == '-') return false;
    if (args_[i].begin == words_[i].begin && args_[i].end > words_[i].end) return true;
    const std::string_view prev =
        text_.substr(words_[i - 1].begin, words_[i - 1].end - words_[i - 1].begin);
    return prev == "|" || prev == "||" || prev == "&&" || prev.ends_with(';');
  }

  // Where a value that starts inside word i ends: the end of its argument when the word starts
  // that argument, else the end of the word.
  // A value inside a shell line that opens a quote runs to the closing one.
  std::size_t valueEnd(std::size_t i, std::size_t begin) const {
    if (args_[i].begin == words_[i].begin) return args_[i].end;
    if (begin < words_[i].end && (text_[begin] == '\'' || text_[begin] == '"')) {
      const std::size_t close = text_.substr(0, args_[i].end).find(text_[begin], begin + 1);
      return close == std::string_view::npos ? args_[i].end : std::max(close + 1, words_[i].end);
    }
    return words_[i].end;
  }

  // The value following the option word i (which must not be the last): the whole next
  // argument when the option ends its own, else the next word.
  Span nextValue(std::size_t i) const {
    if (args_[i].end == words_[i].end) return args_[i + 1];
    return {words_[i + 1].begin, valueEnd(i + 1, words_[i + 1].begin)};
  }

  // The index of the last word that begins before end.
  std::size_t lastWordBefore(std::size_t i, std::size_t end) const {
    while (i + 1 < words_.size() && words_[i + 1].begin < end) ++i;
    return i;
  }

  // Masks what follows the option word i, unless that looks like another option, and returns
  // the index of the last word masked.
  std::size_t maskNext(std::size_t i) {
    if (i + 1 >= words_.size() || text_[words_[i + 1].begin] == '-') return i;
    const Span next = nextValue(i);
    mask(next.begin, next.end);
    return lastWordBefore(i, next.end);
  }

  // "user:secret": the part after the first ":" (no ":": the program asks for it).
  void maskAfterColon(Span value) {
    const std::size_t colon = text_.substr(0, value.end).find(':', value.begin);
    if (colon != std::string_view::npos) mask(colon + 1, value.end);
  }

  // A request header naming a secret, "Authorization: Bearer v" or "X-Api-Key: v" (word i is
  // the name): the value after an authentication scheme word, to the end of the argument the
  // header is in, or the next word when the header's words are separate arguments.
  std::size_t maskHeaderValue(std::size_t i) {
    static constexpr std::array<std::string_view, 4> kSchemes = {"basic", "bearer", "digest",
                                                                 "token"};
    std::size_t v = i + 1;
    if (v >= words_.size()) return i;
    const std::string_view first = text_.substr(words_[v].begin, words_[v].end - words_[v].begin);
    if (std::ranges::any_of(kSchemes, [&](std::string_view s) { return equalsFold(first, s); })) {
      if (++v >= words_.size()) return i;
    }
    const bool inOneArgument = args_[i].end > words_[i].end;
    const std::size_t end = inOneArgument ? args_[i].end : words_[v].end;
    if (words_[v].begin >= end) return i;
    mask(words_[v].begin, end);
    return lastWordBefore(i, end);
  }

  // "scheme://user:password@host": the password, up to the last "@" before the path.
  // Every search stays inside the word (or the authority), so a long line costs linear time.
  void scanUrls(Span w) {
    const std::string_view word = text_.substr(w.begin, w.end - w.begin);
    for (std::size_t at = word.find("://"); at != std::string_view::npos;
         at = word.find("://", at + 3)) {
      const std::size_t start = at + 3;
      const std::string_view authority =
          word.substr(start, word.find_first_of("/?#", start) - start);
      const std::size_t userEnd = authority.rfind('@');
      if (userEnd == std::string_view::npos) continue;
      const std::size_t colon = authority.substr(0, userEnd).find(':');
      if (colon != std::string_view::npos)
        mask(w.begin + start + colon + 1, w.begin + start + userEnd);
    }
  }

  // "name=value" anywhere in word i; inside a query or a ";"-list the value ends at the next
  // "&", ";" or "#".
  void scanPairs(std::size_t i) {
    const Span w = words_[i];
    const std::string_view word = text_.substr(0, w.end);
    for (std::size_t eq = word.find('=', w.begin); eq != std::string_view::npos;
         eq = word.find('=', eq + 1)) {
      std::size_t k = eq;
      while (k > w.begin && isNameChar(text_[k - 1])) --k;
      std::string_view name = text_.substr(k, eq - k);
      while (name.starts_with('-')) name.remove_prefix(1);
      if (name.empty() || !isSecretName(name)) continue;
      const bool listed =
          k > w.begin && (text_[k - 1] == '?' || text_[k - 1] == '&' || text_[k - 1] == ';');
      std::size_t end = valueEnd(i, eq + 1);
      if (listed) end = std::min(word.find_first_of("&;#", eq + 1), w.end);
      mask(eq + 1, end);
      if (end >= w.end) break;
      eq = end;
    }
  }

  void mask(std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    masks_.push_back({begin, end});
    maskedUntil_ = std::max(maskedUntil_, end);
  }

  std::string render() {
    std::ranges::sort(masks_, {}, &Span::begin);
    std::string out;
    out.reserve(text_.size());
    std::size_t pos = 0;
    for (const Span& m : masks_) {
      if (m.end <= pos) continue;
      if (m.begin >= pos) {
        out.append(text_.substr(pos, m.begin - pos));
        out += kScrubbedArgument;
      }
      // An overlapping mask only widens the one just written.
      pos = m.end;
    }
    out.append(text_.substr(pos));
    return out;
  }

  std::string_view text_;
  std::vector<Span> words_;
  std::vector<Span> args_;  // the argument each word lies in
  std::vector<Span> masks_;
  std::size_t maskedUntil_ = 0;
};

}  // namespace

std::string scrubCommandLine(std::string_view cmdline) { return Scrubber(cmdline).run(); }

}  // namespace corvanel
