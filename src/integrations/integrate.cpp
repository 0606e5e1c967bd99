// The menu table and the two menu commands. Rows whose setup this build does not carry keep
// their place (numbers, markers and disabling stay the same) and say so when chosen.
#include "integrations/integrate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "app/console.h"
#include "integrations/integrate_disk_health.h"
#include "integrations/integrate_docker.h"
#include "integrations/integrate_netstat.h"
#include "integrations/integration_files.h"
#include "state/unicode.h"

namespace corvanel {
namespace {

struct MenuRow {
  std::string_view label;
  std::string_view configFile;
  // The name in the line printed when this build has no setup for the row.
  std::string_view shortName;
  void (*setup)();
};

constexpr std::array<MenuRow, 16> kMenu{{
    {"Mysql", "mysql_integration.conf", "mysql", nullptr},
    {"Nginx", "nginx_integration.conf", "nginx", nullptr},
    {"Apache", "apache_integration.conf", "apache", nullptr},
    {"Supervisor", "supervisor_integration.conf", "supervisor", nullptr},
    {"Php-fpm", "fpm_integration.conf", "php-fpm", nullptr},
    {"Redis", "redis_integration.conf", "redis", nullptr},
    {"Keydb", "keydb_integration.conf", "keydb", nullptr},
    {"Docker", dockerIntegrationConfigFile, "docker", integrateDocker},
    {"Netstat", netstatIntegrationConfigFile, "netstat", integrateNetstat},
    {"Mongodb", "mongo_integration.conf", "mongodb", nullptr},
    {"HAProxy", "haproxy_integration.conf", "haproxy", nullptr},
    {"PostgreSQL", "postgresql_integration.conf", "postgresql", nullptr},
    {"Varnish", "varnish_integration.conf", "varnish", nullptr},
    {"Disk Health (smartctl)", diskHealthIntegrationConfigFile, "disk health", integrateDiskHealth},
    {"RabbitMQ", "rabbitmq_integration.conf", "rabbitmq", nullptr},
    {"CouchDB", "couchdb_integration.conf", "couchdb", nullptr},
}};

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Shows the menu and reads the choice; nullopt (after "invalid input") for anything else.
const MenuRow* chooseRow(std::string_view prompt) {
  for (std::size_t i = 0; i < kMenu.size(); ++i) {
    std::string line = std::to_string(i + 1) + ") " + std::string(kMenu[i].label);
    if (exists(integrationConfigPath(kMenu[i].configFile))) line += " [enabled]";
    printOut(line + "\n");
  }
  printOut(prompt);
  const auto answer = readStdinLine();
  const auto choice = answer ? parseMenuChoice(*answer) : std::nullopt;
  if (!choice) {
    printOut("invalid input\n");
    return nullptr;
  }
  return &kMenu[static_cast<std::size_t>(*choice - 1)];
}

}  // namespace

std::optional<int> parseMenuChoice(std::string_view answer) {
  std::string lowered(answer);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view choice = trimSpace(lowered);
  for (std::size_t i = 0; i < kMenu.size(); ++i) {
    if (choice == std::to_string(i + 1)) return static_cast<int>(i + 1);
  }
  return std::nullopt;
}

int integrateCmd(const integrateT& o) {
  setVerbose(o.Verbose);
  const MenuRow* row = chooseRow("please select a service for integration: ");
  if (row == nullptr) return 0;
  if (row->setup == nullptr) return notAvailableYet(row->shortName);
  row->setup();
  return 0;
}

int integrationDisableCmd() {
  const MenuRow* row = chooseRow("please select an integration to disable: ");
  if (row == nullptr) return 0;
  const std::string path = integrationConfigPath(row->configFile);
  if (::unlink(path.c_str()) != 0) {
    printOut(sysErrorText("remove", path, errno) + "\n");
    return 0;
  }
  printOut("\nintegration disabled successfully\n");
  return 0;
}

}  // namespace corvanel
