// The key=value reader of the configuration, integration and storage files, the key spelling
// rules, and the pause duration and menu answer an operator types.
#include <string>

#include "base/functions.h"
#include "base/kv_file.h"
#include "fuzz_common.h"
#include "integrations/integrate.h"
#include "service/pause.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  for (const auto& [field, value] : parseKeyValueText(text)) {
    const std::string key = fieldNameToKey(field);
    // What the writer accepts must read back as the same field and value.
    if (!key.empty() && keyValueWriteProblem(key, value).empty()) {
      const KeyValues back = parseKeyValueText(key + "=" + value + "\n");
      fuzz::require(
          back.size() == 1 && back[0].first == keyToFieldName(key) && back[0].second == value,
          "a written key=value line reads back differently");
    }
  }
  (void)keyToFieldName(text);
  (void)parseDurationString(text);
  (void)parseMenuChoice(text);
  (void)sizeHumanReadableToBytes(text);
  (void)parseIpNet(text);
  (void)isInNotMartianNets(text);
  return 0;
}
