// The menu table and the two menu commands. Rows whose setup this build does not carry keep
// their place (numbers, markers and disabling stay the same) and say so when chosen.
#include "integrations/integrate.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/console.h"
#include "base/fs.h"
#include "base/unicode.h"
#include "integrations/integration_files.h"
#include "integrations/registry.h"

namespace corvanel {
namespace {

// Shows the menu and reads the choice; nullopt (after "invalid input") for anything else.
const IntegrationRow* chooseRow(std::string_view prompt) {
  const std::vector<const IntegrationRow*> rows = menuRows();
  for (const IntegrationRow* row : rows) {
    std::string line = std::to_string(row->menuNumber) + ") " + std::string(row->menuLabel);
    if (pathState(integrationConfigPath(row->configFile.fileName)) == PathState::kExists) {
      line += " [enabled]";
    }
    printOut(line + "\n");
  }
  printOut(prompt);
  const auto answer = readStdinLine();
  const auto choice = answer ? parseMenuChoice(*answer) : std::nullopt;
  if (!choice) {
    printOut("invalid input\n");
    return nullptr;
  }
  return rows[static_cast<std::size_t>(*choice - 1)];
}

}  // namespace

std::optional<int> parseMenuChoice(std::string_view answer) {
  const std::string lowered = asciiLower(answer);
  const std::string_view choice = trimSpace(lowered);
  const std::size_t count = menuRows().size();
  for (std::size_t i = 1; i <= count; ++i) {
    if (choice == std::to_string(i)) return static_cast<int>(i);
  }
  return std::nullopt;
}

int integrateCmd(bool verbose) {
  setVerbose(verbose);
  const IntegrationRow* row = chooseRow("please select a service for integration: ");
  if (row == nullptr) return 1;
  if (row->setup == nullptr) return notAvailableYet(row->shortName);
  return row->setup(realCollectionContext()) ? 0 : 1;
}

int integrationDisableCmd() {
  const IntegrationRow* row = chooseRow("please select an integration to disable: ");
  if (row == nullptr) return 1;
  const std::string path = integrationConfigPath(row->configFile.fileName);
  if (::unlink(path.c_str()) != 0) {
    printOut(sysErrorText("remove", path, errno) + "\n");
    return 1;
  }
  printOut("\nintegration disabled successfully\n");
  return 0;
}

}  // namespace corvanel
