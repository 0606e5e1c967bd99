/*
 * Keeps one process-wide set of hooks, filled with the real look-up and runner on first use;
 * callers share it by reference, so an assignment affects later calls everywhere.
 */
#include "base/command_hooks.h"

#include "base/exec.h"

namespace corvanel {
namespace {

CollectionHooks realHooks() {
  CollectionHooks h;
  h.commandFound = [](std::string_view name) { return lookPath(name).has_value(); };
  h.runCommand = [](std::string_view program, const std::vector<std::string>& args) {
    return executeCommand(program, args);
  };
  return h;
}

}  // namespace

CollectionHooks& collectionHooks() {
  static CollectionHooks hooks = realHooks();
  return hooks;
}

void resetCollectionHooks() { collectionHooks() = realHooks(); }

}  // namespace corvanel
