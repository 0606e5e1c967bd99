// The web servers' status pages: the small-server stub status, the machine-readable Apache-style
// page, the load balancer's CSV and the PHP process manager's JSON page.
#include "fuzz_common.h"
#include "integrations/apache/status_page.h"
#include "integrations/fpm/status_page.h"
#include "integrations/haproxy/haproxy.h"
#include "integrations/haproxy/stats_csv.h"
#include "integrations/nginx/stub_status.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  (void)scanStubStatus(text);
  fuzz::encodeChecked(parseApacheStubStats(text));
  if (auto rows = readCsv(text)) {
    for (const auto& row : *rows) {
      for (const auto& cell : row) (void)cleanCsvHeaderName(cell);
    }
  }
  const auto [haproxy, error] = parseHaproxyStats(text);
  fuzz::encodeChecked(haproxy);
  (void)parseFpmStatusPage(text);
  return 0;
}
