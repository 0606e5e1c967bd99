// The payload's failure log as the integration tests read it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/send_data_log.h"

namespace corvanel::testing {

// Empties the log and gives its messages, expecting each to carry typeId (the integration's).
inline std::vector<std::string> drainLoggedMessages(std::uint32_t typeId) {
  std::vector<std::string> out;
  for (const SendDataLog& e : drainSendDataLog()) {
    EXPECT_EQ(e.TypeId, typeId) << e.Message;
    out.push_back(e.Message);
  }
  return out;
}

}  // namespace corvanel::testing
