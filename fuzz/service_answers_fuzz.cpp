// The monitoring service's answers: the node look-up (a map of texts), the registration answer,
// the pause check and the post's answer (members decoded into texts, flags and integers), and the
// verbose line that shows an answer with its passwords masked.
#include <string>

#include "base/json.h"
#include "base/redact.h"
#include "fuzz_common.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  (void)parseStringMap(text);
  if (auto doc = parseJsonObject(text)) {
    std::string uid, nodeUrl, version;
    bool paused = false, update = false;
    std::int64_t until = 0;
    std::uint64_t count = 0;
    double ratio = 0;
    (void)decodeMember(*doc, "uid", uid);
    (void)decodeMember(*doc, "node_url", nodeUrl);
    (void)decodeMember(*doc, "last_version", version);
    (void)decodeMember(*doc, "is_paused", paused);
    (void)decodeMember(*doc, "update", update);
    (void)decodeMember(*doc, "pause_until", until);
    (void)decodeMember(*doc, "count", count);
    (void)decodeMember(*doc, "ratio", ratio);
  }
  (void)redactJsonPasswords(text);
  (void)redactUrlCredentials(text);
  return 0;
}
