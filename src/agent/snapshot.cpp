/*
 * Fills one serverData from the pass, settings and console lines, then encodes it.
 */
#include "agent/snapshot.h"

#include <utility>

#include "base/console.h"
#include "base/settings.h"

namespace corvanel {

EncodedSnapshot encodeSnapshot(Data data) {
  serverData d;
  d.Data = std::move(data);
  d.Version = settings().agentVersion;
  d.Logs = copyCorvanelLogs();
  d.Platform = settings().platform;
  auto text = encodeServerData(d);
  // The run loop stores this error as a non-null snapshot, so its send still runs.
  if (!text) return fail("Could not convert server statistics to json: " + text.error().message);
  return text;
}

}  // namespace corvanel
