// Reader and writer of key=value files (main config, integration config and storage files).
// The reader streams the file line by line; the writer replaces it through a temporary file in
// the same directory, so a crash or a full disk never leaves a half-written file behind.
#include "base/kv_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/atomic_file.h"
#include "base/console.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/unicode.h"

namespace corvanel {
namespace {

bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool isAsciiLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Applies the line rules to one line (its "\n" and "\r" already removed).
void parseLine(std::string_view line, KeyValues& out) {
  line = trimSpace(line);
  if (line.find('=') == std::string_view::npos) return;
  if (line.front() == '#') return;
  if (const auto hash = line.find('#'); hash != std::string_view::npos) {
    line = trimSpace(line.substr(0, hash));
    if (line.empty() || line.find('=') == std::string_view::npos) return;
  }
  const auto eq = line.find('=');
  const std::string_view key = line.substr(0, eq);
  std::string_view value = line.substr(eq + 1);
  // Only the piece up to a second "=" is the value; hand-edited files rely on that.
  value = value.substr(0, value.find('='));
  out.emplace_back(keyToFieldName(key), std::string(value));
}

// Feeds raw lines (without "\n") into pairs; false once a line is too long, which ends reading.
bool addRawLine(std::string_view raw, KeyValues& out, std::size_t maxLine = kMaxKeyValueLine) {
  if (raw.size() > maxLine) return false;
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  parseLine(raw, out);
  return true;
}

}  // namespace

std::string keyToFieldName(std::string_view key) {
  key = trimSpace(key);
  std::string out;
  out.reserve(key.size());
  bool seenLetter = false;
  bool afterBreak = false;    // previous byte was a digit or a word separator
  bool afterCapital = false;  // previous byte was a capital in the key itself
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAsciiLetter(c)) {
      char letter = ch;
      if (!seenLetter || afterBreak) {
        if (isAsciiLower(c)) letter = static_cast<char>(c - 'a' + 'A');
      } else if (afterCapital && isAsciiUpper(c)) {
        letter = static_cast<char>(c - 'A' + 'a');
      }
      out.push_back(letter);
      seenLetter = true;
      afterBreak = false;
      afterCapital = isAsciiUpper(c);
    } else if (isAsciiDigit(c)) {
      out.push_back(ch);
      afterBreak = true;
      afterCapital = false;
    } else {
      afterBreak = ch == '_' || ch == ' ' || ch == '-' || ch == '.';
      afterCapital = false;
    }
  }
  return out;
}

std::string fieldNameToKey(std::string_view field) {
  std::string out;
  out.reserve(field.size() + 4);
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (isAsciiUpper(c)) {
      if (i > 0) {
        const auto prev = static_cast<unsigned char>(field[i - 1]);
        if (isAsciiLower(prev) || isAsciiDigit(prev)) out.push_back('_');
      }
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

KeyValues parseKeyValueText(std::string_view text) {
  KeyValues out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (!addRawLine(text.substr(pos, end - pos), out)) break;
    pos = end + 1;
  }
  return out;
}

Result<KeyValues> readKeyValueFile(const std::string& path, Error* closeFailure,
                                   const KeyValueReadRules& rules) {
  struct stat st {};
  auto opened = openRegularFile(path, O_RDONLY, 0, &st);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
  if (rules.trustedOnly) {
    if (auto trusted = checkTrustedFile(st, path); !trusted) {
      return std::unexpected(std::move(trusted.error()));
    }
  }
  const auto tooLarge = [&] {
    return fail("read " + path + ": refused, larger than " + std::to_string(rules.maxBytes) +
                " bytes");
  };
  if (static_cast<std::uint64_t>(st.st_size) > rules.maxBytes) return tooLarge();
  const std::size_t maxLine = rules.maxLine;

  KeyValues out;
  std::size_t total = 0;
  // Holds at most one unfinished line plus one chunk, so memory stays bounded by the line limit.
  std::string pending;
  char chunk[16384];
  bool stopped = false;
  while (!stopped) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A read error ends the file where it stands; an unfinished line is not a line.
      pending.clear();
      break;
    }
    if (n == 0) break;
    // The size was checked before reading; a file that grows meanwhile is refused all the same.
    total += static_cast<std::size_t>(n);
    if (total > rules.maxBytes) return tooLarge();
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t pos = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', pos)) {
      if (!addRawLine(std::string_view(pending).substr(pos, nl - pos), out, maxLine)) {
        stopped = true;
        break;
      }
      pos = nl + 1;
    }
    pending.erase(0, pos);
    if (pending.size() > maxLine) stopped = true;
  }
  if (!stopped && !pending.empty()) addRawLine(pending, out, maxLine);

  if (const int err = fd.close(); err != 0) {
    Error failure{sysErrorText("close", path, err)};
    if (closeFailure != nullptr) {
      *closeFailure = std::move(failure);
    } else {
      fmtPrintlnWithTimeVerbose(failure.message);
    }
  }
  return out;
}

std::string keyValueWriteProblem(std::string_view key, std::string_view value,
                                 std::size_t maxLine) {
  // Keys come from code, so a narrow alphabet is enough and keeps them readable back.
  bool keyOk = !key.empty();
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && ch != '_') keyOk = false;
  }
  if (!keyOk) return "key \"" + std::string(key) + "\" cannot be written to the file";

  const std::string what = "value of " + std::string(key);
  const std::string tail = ", which the file cannot hold";
  if (value.find('=') != std::string_view::npos) return what + " contains \"=\"" + tail;
  if (value.find('#') != std::string_view::npos) return what + " contains \"#\"" + tail;
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return what + " contains a line end" + tail;
  }
  // The reader trims the whole line, so only white space at the value's end is lost.
  const std::string line = std::string(key) + "=" + std::string(value);
  if (trimSpace(line).size() != line.size()) return what + " ends in white space" + tail;
  if (line.size() > maxLine) return what + " is too long" + tail;
  return "";
}

Status writeKeyValueFileAtomic(const std::string& path, const KeyValues& keyValues, mode_t mode,
                               std::size_t maxLine) {
  std::string content;
  for (const auto& [key, value] : keyValues) {
    if (auto problem = keyValueWriteProblem(key, value, maxLine); !problem.empty()) {
      return fail(std::move(problem));
    }
    content.append(key).append("=").append(value).append("\n");
  }
  return writeFileAtomic(path, content, mode);
}

}  // namespace corvanel
