// How collectors look up and run the host's commands: the real search path and runner by
// default, replaceable in tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvanel {

struct CollectionHooks {
  // Whether an executable of that name is on the command search path.
  std::function<bool(std::string_view name)> commandFound;
  // executeCommand: runs program with args (no shell) and gives its output.
  std::function<Result<std::string>(std::string_view program, const std::vector<std::string>& args)>
      runCommand;
};
CollectionHooks& collectionHooks();
// Puts the real look-up and runner back.
void resetCollectionHooks();

}  // namespace corvanel
