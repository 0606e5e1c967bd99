// docs/integrations.md against the code: every row's config file has a section, each section
// lists exactly the keys its file is written with, in order, and every field a collector or test
// reads from a config file is one of the documented keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/kv_file.h"
#include "integrations/apache/apache.h"
#include "integrations/couchdb/couchdb.h"
#include "integrations/disk_health/disk_health.h"
#include "integrations/docker/docker.h"
#include "integrations/fpm/fpm.h"
#include "integrations/haproxy/haproxy.h"
#include "integrations/mongo/mongo.h"
#include "integrations/mysql/mysql.h"
#include "integrations/nginx/nginx.h"
#include "integrations/postgresql/postgresql.h"
#include "integrations/rabbitmq/rabbitmq.h"
#include "integrations/redis/redis.h"
#include "integrations/registry.h"
#include "integrations/supervisor/supervisor.h"
#include "integrations/varnish/varnish.h"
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
  for (const IntegrationFile& f :
       {kNginxConfigFile, kApacheConfigFile, kFpmConfigFile, kHaproxyConfigFile,
        kRabbitmqConfigFile, kCouchdbConfigFile, kMysqlConfigFile, kPostgresqlConfigFile,
        kMongoConfigFile, redisConfigFile("redis"), redisConfigFile("keydb"), kDockerConfigFile,
        kDiskHealthConfigFile, kSupervisorConfigFile, kVarnishConfigFile}) {
    code[std::string(f.fileName)] = keysOf(f);
  }
  for (const IntegrationRow* row : integrationTable()) {
    const std::string file(row->configFile);
    if (row->configured == Configured::EnabledIsTrue) {
      code[file] = {std::string(kEnabledKeys[0])};
    }
    ASSERT_TRUE(code.contains(file))
        << file << ": keys not known to this test; add the integration's IntegrationFile "
        << "constant (its config file's name and keys) to the list above";
    ASSERT_TRUE(docs.contains(file))
        << file << ": no section in docs/integrations.md; add a heading \"### " << file
        << "\" followed by a table with one row \"| `key` | ... |\" per key, in this order: "
        << ::testing::PrintToString(code.at(file));
    EXPECT_EQ(docs.at(file), code.at(file)) << file;
  }
  EXPECT_EQ(docs.size(), code.size()) << "a section for a file no row reads";

  // The fields the code reads (configValue(c, "Uri")) are documented keys of some file.
  std::set<std::string> fields;
  for (const auto& [file, keys] : docs) {
    for (const std::string& k : keys) fields.insert(keyToFieldName(k));
  }
  std::set<std::string> read;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(kRoot / "src" / "integrations")) {
    if (e.path().extension() != ".cpp") continue;
    const std::string text = testing::readFile(e.path());
    re2::StringPiece in(text);
    std::string field;
    while (RE2::FindAndConsume(&in, R"re(configValue\(\w+, "(\w+)"\))re", &field))
      read.insert(field);
  }
  EXPECT_THAT(read, ::testing::Contains("Uri"));
  for (const std::string& f : read)
    EXPECT_TRUE(fields.contains(f)) << f << " is read, not documented";
}

}  // namespace
}  // namespace corvanel
