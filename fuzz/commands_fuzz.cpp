// The output of the programs the integrations run: the key-value store's INFO, varnishstat -1,
// supervisorctl status, smartctl and lsblk, the container client's JSON lines, and the database
// clients' value texts.
#include <sstream>

#include "fuzz_common.h"
#include "integrations/disk_health/disk_health.h"
#include "integrations/docker/docker.h"
#include "integrations/mysql/mysql.h"
#include "integrations/postgresql/postgresql.h"
#include "integrations/redis/info.h"
#include "integrations/supervisor/supervisor.h"
#include "integrations/varnish/varnish.h"

using namespace corvanel;

namespace {

// Lines of tab-separated cells, "\N" for NULL, the first line naming the columns: the shape of
// a database client's result.
MysqlTable tableOf(std::string_view text) {
  MysqlTable table;
  std::istringstream lines{std::string(text)};
  std::string line;
  for (bool header = true; std::getline(lines, line); header = false) {
    std::vector<std::optional<std::string>> cells;
    std::istringstream cellsIn(line);
    for (std::string cell; std::getline(cellsIn, cell, '\t');) {
      cells.push_back(cell == "\\N" ? std::nullopt : std::optional(cell));
    }
    if (header) {
      for (auto& c : cells) table.columns.push_back(c.value_or(""));
    } else {
      table.rows.push_back(std::move(cells));
    }
  }
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  fuzz::encodeChecked(parseRedisInfo(text, true));
  fuzz::encodeChecked(parseRedisInfo(text, false));

  (void)parseVarnishCounterLines(text);

  fuzz::encodeChecked(parseSupervisorStubStats(text).first);

  SingleDiskHealth disk;
  (void)diskKind(text);
  readAtaAttributes(text, disk);
  readNvmeAttributes(text, disk);
  fuzz::encodeChecked(disk);
  (void)getFieldFromSmartctlOutput(text, "Device Model");
  (void)disksFromListing(text);
  (void)megaraidMembers(text);
  // Any status a program can end with: the text's first byte, 1 to 255.
  const int status = text.empty() ? 1 : static_cast<unsigned char>(text[0]);
  (void)toleratedExit(exitStatusError(status == 0 ? 1 : status));

  if (auto decoded = decodeDockerCommandData(text)) {
    std::vector<std::string> failures;
    const DockerData docker = buildDockerData(*decoded, parseDockerStats(text, failures));
    fuzz::encodeChecked(docker.images);
    fuzz::encodeChecked(docker.containersMap);
    fuzz::encodeChecked(docker.volumes);
  }
  std::vector<std::string> failures;
  fuzz::encodeChecked(parseDockerDiskUsage(text, failures));
  fuzz::encodeChecked(parseDockerNetworks(text, failures));
  (void)cleanContainerName(text);

  for (unsigned oid : {16u, 20u, 700u, 701u, 1043u, 1700u}) (void)postgresqlValueText(text, oid);
  (void)mysqlRows(tableOf(text));
  return 0;
}
