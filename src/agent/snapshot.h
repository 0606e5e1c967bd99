// The payload of one pass, made and encoded once: the run loop keeps the text and posts it as it
// is, on a retry too; the one-shot commands post or print the same text.
#pragma once

#include "integrations/payload.h"
#include "service/send_data.h"

namespace corvanel {

// The pass's data with the agent version, the console lines kept so far and the platform code,
// encoded. When it cannot be encoded, the error is the line that says so ("Could not convert
// server statistics to json: " + why), which sendData prints where the post would have been.
EncodedSnapshot encodeSnapshot(Data data);

}  // namespace corvanel
