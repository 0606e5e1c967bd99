// Failures of httpRequest in words.
#include <cerrno>

#include "base/error.h"
#include "base/http_internal.h"
#include "base/redact.h"
#include "base/unicode.h"

namespace corvanel {
namespace http_internal {

std::string timedOutText(std::chrono::milliseconds limit) {
  return "time limit of " + std::to_string(limit.count()) + " ms exceeded";
}

std::string transferFailureText(const TransferFailure& f, std::chrono::milliseconds) {
  return f.curlText;
}

}  // namespace http_internal

}  // namespace corvanel
