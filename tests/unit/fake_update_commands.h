// The self-update's programs for tests: the names it "finds" and the calls it was asked to run,
// one line "program args..." each; no child process is started.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/delete_device.h"

namespace corvanel::testing {

struct FakeUpdateCommands {
  std::set<std::string, std::less<>> installed;
  // When set, appended to each call's line, read at the time of the call.
  std::function<std::string()> note;
  std::string calls;

  UpdateCommands commands() {
    return {[this](std::string_view name) -> std::optional<std::string> {
              if (!installed.contains(name)) return std::nullopt;
              return std::string(name);
            },
            [this](std::string_view program, const std::vector<std::string>& args,
                   const ExecOptions&) -> Result<std::string> {
              calls += program;
              for (const auto& a : args) calls += " " + a;
              calls += (note ? note() : "") + "\n";
              return std::string();
            }};
  }
};

}  // namespace corvanel::testing
