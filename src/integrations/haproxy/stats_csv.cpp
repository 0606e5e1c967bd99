// RFC 4180 reading as the statistics page needs it. The page's header starts with "# " and every
// line ends with a ",", so the header has an unnamed last column that is left out of the rows.
#include "integrations/haproxy/stats_csv.h"

namespace corvanel {
namespace {

Error parseError(std::size_t line, std::size_t column, std::string_view what) {
  return Error{"parse error on line " + std::to_string(line) + ", column " +
               std::to_string(column) + ": " + std::string(what)};
}

bool isAsciiPunct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Walks the text once; pos always sits at the start of a field.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  Result<std::vector<CsvRecord>> readAll() {
    std::vector<CsvRecord> records;
    while (pos_ < text_.size()) {
      if (atLineEnd()) {  // a blank line
        skipLineEnd();
        continue;
      }
      const std::size_t recordLine = line_;
      auto record = readRecord();
      if (!record) return std::unexpected(record.error());
      if (!records.empty() && record->size() != records.front().size()) {
        return std::unexpected(
            Error{"record on line " + std::to_string(recordLine) + ": wrong number of fields"});
      }
      records.push_back(std::move(*record));
    }
    return records;
  }

 private:
  bool atLineEnd() const {
    return text_[pos_] == '\n' ||
           (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n');
  }
  void skipLineEnd() {
    pos_ += text_[pos_] == '\r' ? 2 : 1;
    ++line_;
    lineStart_ = pos_;
  }
  std::size_t column() const { return pos_ - lineStart_ + 1; }

  // One record, up to and including its line end (or the end of the text).
  Result<CsvRecord> readRecord() {
    CsvRecord record;
    for (;;) {
      auto field = pos_ < text_.size() && text_[pos_] == '"' ? readQuoted() : readPlain();
      if (!field) return std::unexpected(field.error());
      record.push_back(std::move(*field));
      if (pos_ >= text_.size()) return record;
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      skipLineEnd();  // readPlain and readQuoted stop only at ",", a line end or the end
      return record;
    }
  }

  Result<std::string> readPlain() {
    std::string field;
    while (pos_ < text_.size() && text_[pos_] != ',' && !atLineEnd()) {
      if (text_[pos_] == '"')
        return std::unexpected(parseError(line_, column(), "bare \" in non-quoted field"));
      field += text_[pos_++];
    }
    return field;
  }

  Result<std::string> readQuoted() {
    const std::size_t startLine = line_;
    const std::size_t startColumn = column();
    ++pos_;  // the opening quote
    std::string field;
    for (;;) {
      if (pos_ >= text_.size()) {
        return std::unexpected(
            parseError(startLine, startColumn, "extraneous or missing \" in quoted-field"));
      }
      const char c = text_[pos_];
      if (c == '"') {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
          field += '"';
          pos_ += 2;
          continue;
        }
        ++pos_;  // the closing quote: a separator, a line end or the end must follow
        if (pos_ >= text_.size() || text_[pos_] == ',' || atLineEnd()) return field;
        return std::unexpected(
            parseError(line_, column(), "extraneous or missing \" in quoted-field"));
      }
      if (atLineEnd()) {
        field += '\n';
        skipLineEnd();
        continue;
      }
      field += c;
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t lineStart_ = 0;
};

}  // namespace

Result<std::vector<CsvRecord>> readCsv(std::string_view text) { return CsvReader(text).readAll(); }

std::string cleanCsvHeaderName(std::string_view cell) {
  const auto strip = [](char c) { return isBlank(c) || isAsciiPunct(c); };
  while (!cell.empty() && strip(cell.front())) cell.remove_prefix(1);
  while (!cell.empty() && strip(cell.back())) cell.remove_suffix(1);
  return std::string(cell);
}

Result<HaproxyProxies> parseHaproxyCsv(std::string_view body) {
  auto records = readCsv(body);
  if (!records) return std::unexpected(records.error());
  HaproxyProxies proxies;
  if (records->empty()) return proxies;
  std::vector<std::string> names;
  for (const std::string& cell : records->front()) names.push_back(cleanCsvHeaderName(cell));
  for (std::size_t r = 1; r < records->size(); ++r) {
    const CsvRecord& record = (*records)[r];
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!names[i].empty()) row[names[i]] = record[i];
    }
    const auto proxy = row.find("pxname");
    if (proxy == row.end()) continue;
    const std::string proxyName = proxy->second;
    const auto server = row.find("svname");
    const std::string serverName = server == row.end() ? std::string() : server->second;
    proxies[proxyName][serverName] = std::move(row);
  }
  return proxies;
}

}  // namespace corvanel
