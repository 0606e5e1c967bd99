// docs/integrations.md against the table: every row's config file has a section, and each section
// lists exactly the keys the row's file is read and written with, in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/kv_file.h"
#include "integrations/registry.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

const std::filesystem::path kRoot =
    std::filesystem::path(CORVANEL_FIXTURES).parent_path().parent_path();

// File name to its documented keys, in table order. A heading may name several files.
std::map<std::string, std::vector<std::string>> documentedKeys() {
  std::map<std::string, std::vector<std::string>> docs;
  std::vector<std::string> current;
  const std::string text = testing::readFile(kRoot / "docs" / "integrations.md");
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (line.starts_with("### ")) {
      current.clear();
      std::string_view names = line.substr(4);
      std::string name;
      re2::StringPiece in(names.data(), names.size());
      while (RE2::FindAndConsume(&in, R"(([a-z_]+_integration\.conf))", &name)) {
        current.push_back(name);
        docs[name];
      }
      continue;
    }
    std::string key;
    if (RE2::PartialMatch(line, R"(^\| `([a-z_]+)` \|)", &key)) {
      for (const std::string& file : current) docs[file].push_back(key);
    }
  }
  return docs;
}

std::vector<std::string> keysOf(const IntegrationFile& f) { return {f.keys.begin(), f.keys.end()}; }

TEST(IntegrationDocs, EveryConfigFileAndKeyIsDocumented) {
  const auto docs = documentedKeys();
  std::map<std::string, std::vector<std::string>> code;
  for (const IntegrationRow* row : integrationTable()) {
    const std::string file(row->configFile.fileName);
    code[file] = keysOf(row->configFile);
    ASSERT_TRUE(docs.contains(file))
        << file << ": no section in docs/integrations.md; add a heading \"### " << file
        << "\" followed by a table with one row \"| `key` | ... |\" per key, in this order: "
        << ::testing::PrintToString(code.at(file));
    EXPECT_EQ(docs.at(file), code.at(file)) << file;
  }
  EXPECT_EQ(docs.size(), code.size()) << "a section for a file no row reads";
}

}  // namespace
}  // namespace corvanel
