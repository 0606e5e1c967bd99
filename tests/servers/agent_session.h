// The agent as the server tests drive it: the built binary in a temporary development home,
// registered against an in-process fake service, set up through `integrate` and collected
// through `test` (which keeps the stored baselines, unlike `collect`).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service/fake_service.h"
#include "support/test_support.h"

namespace corvanel::testing {

class AgentSessionTest : public ::testing::Test {
 protected:
  using json = nlohmann::ordered_json;

  RunResult corvanel(std::vector<std::string> args, const std::optional<std::string>& in = {});

  // `integrate` (`-v` when verbose) answering menuChoice and then answer; the output after the
  // integration's first prompt.
  std::string integrate(std::string_view menuChoice, std::string_view prompt,
                        const std::string& answer, bool verbose = false);

  // One collection pass, posted to the fake node: the document's "data".
  json pass();

  // The entry of data's "integrations_status" named name; null when there is none.
  static json statusEntry(const json& data, std::string_view name);

  // Rates are per whole second: returns once the clock is past time, so the next pass falls in
  // a later second.
  static void waitPast(std::int64_t time);

  TempDir home_;
  fake::FakeService svc_;
  // A directory the agent searches before the system's for the programs it runs (stand-ins for
  // software that is not packaged); empty for none.
  std::string pathPrefix_;

 private:
  bool registered_ = false;
};

}  // namespace corvanel::testing
