// Redaction of secrets in shown text. The scanners work on raw bytes and never need the text
// to be a valid URL or valid JSON: what they are given is often an error text or a truncated
// answer, and those are exactly the texts that end up in logs.
#include "base/redact.h"

#include <algorithm>
#include <cstddef>

#include "base/kv_file.h"
#include "base/unicode.h"

namespace corvanel {
namespace {

constexpr std::string_view kPasswordWord = "password";

bool isUrlAuthorityEnd(char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '"':
    case '<':
    case '>':
      return true;
    default:
      return false;
  }
}

// A host name or address literal starts so ("[" for IPv6).
bool isHostStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '[';
}

bool equalsFoldAt(std::string_view text, std::size_t pos, std::string_view lowerWord) {
  if (pos + lowerWord.size() > text.size()) return false;
  for (std::size_t i = 0; i < lowerWord.size(); ++i) {
    if (asciiLower(text[pos + i]) != lowerWord[i]) return false;
  }
  return true;
}

// Number of backslashes directly before pos.
std::size_t backslashRun(std::string_view text, std::size_t pos) {
  std::size_t n = 0;
  while (pos > n && text[pos - n - 1] == '\\') ++n;
  return n;
}

// JSON can be nested inside JSON strings; at nesting level L a quote is written with 2^L - 1
// backslashes before it. Returns the level for a run of backslashes, or -1 for none.
int levelOfRun(std::size_t run) {
  for (int level = 0, expected = 0; level < 4; ++level, expected = expected * 2 + 1) {
    if (run == static_cast<std::size_t>(expected)) return level;
  }
  return -1;
}

enum class QuoteKind { Own, Escaped, Outer };

// What a quote preceded by `run` backslashes means to a string at nesting level `level`:
// its own delimiter, an escaped quote inside it, or the end of an enclosing string.
QuoteKind classifyQuote(std::size_t run, int level) {
  if (level == 0) return run % 2 == 0 ? QuoteKind::Own : QuoteKind::Escaped;
  if (run % 2 == 0) return QuoteKind::Outer;
  return classifyQuote((run - 1) / 2, level - 1);
}

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Skips blanks, and at nesting levels above 0 also the escaped forms "\n", "\t", "\r".
std::size_t skipBlanks(std::string_view text, std::size_t pos, int level) {
  while (pos < text.size()) {
    if (isJsonBlank(text[pos])) {
      ++pos;
    } else if (level > 0 && text[pos] == '\\' && pos + 1 < text.size() &&
               (text[pos + 1] == 'n' || text[pos + 1] == 't' || text[pos + 1] == 'r')) {
      pos += 2;
    } else {
      break;
    }
  }
  return pos;
}

// True when text at pos is a quote of the given level (run backslashes, then '"').
bool quoteAt(std::string_view text, std::size_t pos, std::size_t run) {
  if (pos + run >= text.size()) return false;
  for (std::size_t i = 0; i < run; ++i) {
    if (text[pos + i] != '\\') return false;
  }
  return text[pos + run] == '"';
}

// End (one past) of a string value whose opening quote ends just before pos; text.size() when
// the string never ends. For an Outer quote the end is where that quote's backslashes start.
std::size_t endOfString(std::string_view text, std::size_t pos, int level) {
  for (std::size_t j = pos; j < text.size(); ++j) {
    if (text[j] != '"') continue;
    const std::size_t run = backslashRun(text, j);
    switch (classifyQuote(run, level)) {
      case QuoteKind::Own:
        return j + 1;
      case QuoteKind::Outer:
        return j - run;
      case QuoteKind::Escaped:
        break;
    }
  }
  return text.size();
}

// End of an object or array value starting at pos (its opening bracket).
std::size_t endOfCompound(std::string_view text, std::size_t pos, int level) {
  int depth = 0;
  bool inString = false;
  for (std::size_t j = pos; j < text.size(); ++j) {
    const char c = text[j];
    if (c == '"') {
      const std::size_t run = backslashRun(text, j);
      const QuoteKind kind = classifyQuote(run, level);
      if (kind == QuoteKind::Outer) return j - run;
      if (kind == QuoteKind::Own) inString = !inString;
      continue;
    }
    if (inString) continue;
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return j + 1;
  }
  return text.size();
}

// End of a scalar value (number, literal, or anything else that is not a string or compound).
std::size_t endOfScalar(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ',' || c == '}' || c == ']' || c == '"' || c == '\\' || isJsonBlank(c)) break;
    ++pos;
  }
  return pos;
}

}  // namespace

std::string redactUrlCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    const std::size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    const std::size_t start = sep + 3;
    search = start;
    // The user name runs to the first ":"; it holds nothing that ends an authority, nor "@".
    std::size_t colon = start;
    while (colon < text.size() && text[colon] != ':' && text[colon] != '@' &&
           !isUrlAuthorityEnd(text[colon])) {
      ++colon;
    }
    if (colon >= text.size() || text[colon] != ':') continue;  // a user without a password
    // The password may hold any byte, "/", "?", blanks and quotes included, so the userinfo
    // runs to the last "@" before a host name on the URL's line (a URL ends at a line end or
    // where the next one starts). A port followed by an "@" later on the line is masked too:
    // showing too little is the safe side.
    const std::size_t limit =
        std::min({text.find_first_of("\r\n", colon), text.find("://", colon), text.size()});
    std::size_t at = std::string_view::npos;
    for (std::size_t i = limit; i-- > colon + 1;) {
      if (text[i] == '@' && i + 1 < limit && isHostStart(text[i + 1])) {
        at = i;
        break;
      }
    }
    if (at == std::string_view::npos) continue;
    out.append(text.substr(copied, colon + 1 - copied));
    out.append(kRedactedSecret);
    copied = at;  // from the "@" on
    search = at;
  }
  out.append(text.substr(copied));
  return out;
}

std::string shownBody(std::string_view body) {
  std::string masked = redactUrlCredentials(redactJsonPasswords(body));
  if (masked.size() <= kShownBodyBytes) return masked;
  std::size_t cut = kShownBodyBytes;
  // Cut before a character, not inside one.
  while (cut > 0 && (static_cast<unsigned char>(masked[cut]) & 0xC0) == 0x80) --cut;
  masked.resize(cut);
  return masked + "\u2026 (" + std::to_string(body.size()) + " bytes)";
}

std::string redactJsonPasswords(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < body.size()) {
    // Find the next "password" written as a whole member name: a quote right before and after.
    std::size_t word = std::string_view::npos;
    for (std::size_t i = pos; i + kPasswordWord.size() <= body.size(); ++i) {
      if (equalsFoldAt(body, i, kPasswordWord)) {
        word = i;
        break;
      }
    }
    if (word == std::string_view::npos) break;
    pos = word + kPasswordWord.size();
    if (word == 0 || body[word - 1] != '"') continue;
    const std::size_t run = backslashRun(body, word - 1);
    const int level = levelOfRun(run);
    if (level < 0) continue;
    std::size_t p = word + kPasswordWord.size();
    if (!quoteAt(body, p, run)) continue;
    p = skipBlanks(body, p + run + 1, level);
    if (p >= body.size() || body[p] != ':') continue;
    const std::size_t value = skipBlanks(body, p + 1, level);
    if (value >= body.size()) break;

    std::size_t valueEnd;
    if (quoteAt(body, value, run)) {
      valueEnd = endOfString(body, value + run + 1, level);
    } else if (body[value] == '{' || body[value] == '[') {
      valueEnd = endOfCompound(body, value, level);
    } else {
      valueEnd = endOfScalar(body, value);
      if (valueEnd == value) continue;  // no value here (e.g. "password":,)
    }
    const std::string quote = std::string(run, '\\') + '"';
    out.append(body.substr(copied, value - copied));
    out.append(quote).append(kRedactedSecret).append(quote);
    copied = valueEnd;
    pos = valueEnd;
  }
  out.append(body.substr(copied));
  return out;
}

bool isPasswordKeyLine(std::string_view line) {
  std::string_view text = trimSpace(line);
  while (!text.empty() && text.front() == '#') text = trimSpace(text.substr(1));
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  return keyToFieldName(text.substr(0, eq)) == "Password";
}

std::string maskConfigLine(std::string_view line) {
  if (!isPasswordKeyLine(line)) return std::string(line);
  std::string out(line.substr(0, line.find('=') + 1));
  out.append(kRedactedSecret);
  return out;
}

}  // namespace corvanel
