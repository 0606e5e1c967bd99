// POST node_url + "server/" + uid + "/statistics/add" with the encoded snapshot. "200 OK" with a
// decodable answer counts as sent; anything else but an undecodable 200 counts as failed. A
// transport failure shortens the sending period to nodeCheckStall and looks the node up again.
#include "service/send_data.h"

#include "base/console.h"
#include "base/http.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/url.h"
#include "service/delete_device.h"
#include "service/get_node.h"
#include "state/local_storage.h"

namespace corvanel {
namespace {

struct NodeResponse {
  bool Update = false;
  std::string Version;
};

Result<NodeResponse> decodeNodeResponse(std::string_view body) {
  auto doc = parseJsonObject(body);
  if (!doc) return std::unexpected(doc.error());
  NodeResponse r;
  if (auto s = decodeMember(*doc, "update", r.Update); !s) return std::unexpected(s.error());
  if (auto s = decodeMember(*doc, "last_version", r.Version); !s) {
    return std::unexpected(s.error());
  }
  return r;
}

// The outcome of a post, decided before the result line is printed.
std::string postSnapshot(bool testMode, RequestConfig& rc, const EncodedSnapshot& snapshot,
                         const UnixClock& clock, const UpdateCommands& commands, SendOutcome& out) {
  runtime().sendDataStall.store(kSendDataDefaultStall);
  // The snapshot keeps the lines it holds; what was printed since is dropped (kept bounded).
  clearCorvanelLogs();

  if (!snapshot) {
    out.result = snapshot.error().message;
    return out.result;
  }
  out.bytes = snapshot->size();

  const HttpResponse r = httpRequest(
      rc.config.NodeUrl + "server/" + escapePathSegment(rc.config.Uid) + "/statistics/add",
      *snapshot, "POST", rc.headers);
  out.status = r.status;
  if (r.status == "200 OK") {
    runtime().sendDataStall.store(kSendDataDefaultStall);
    const auto answer = decodeNodeResponse(r.body);
    if (!answer) {
      out.result = "Unable to parse server response. Data might or might not be sent: " + r.status +
                   ", error: " + answer.error().message;
      return out.result + verboseResponse(r.body);
    }
    if (answer->Update) updateCorvanel(clock(), commands);
    if (auto s = incrementRuntimeItem("sent_sequences"); !s) {
      fmtPrintlnWithTimeVerbose("Unable to read/write storage item: " + s.error().message);
    }
    out.result = std::string(kPostSentLine);
    out.sent = true;
    return out.result;
  }

  if (auto s = incrementRuntimeItem("failed_sequences"); !s) {
    fmtPrintlnWithTime("Unable to read/write storage item: " + s.error().message);
  }
  out.result = "Could not send data. HTTP status: " + r.status;
  if (r.status == kHttpErrorStatus) {
    fmtPrintlnWithTime("Could not send data. HTTP status: " + r.status + verboseResponse(r.body));
    runtime().sendDataStall.store(kNodeCheckStall);
    if (!testMode) refreshNodeUrl(rc.config);
    return "";
  }
  return out.result + verboseResponse(r.body);
}

}  // namespace

SendOutcome sendData(bool testMode, const EncodedSnapshot& snapshot, const UnixClock& clock,
                     const UpdateCommands& commands) {
  SendOutcome out;
  auto rc = getRequestConfig(!testMode);
  if (!rc) {
    out.result = "Unable to get config: " + rc.error().message;
    fmtPrintlnWithTime(out.result);
    return out;
  }
  out.nodeUrl = rc->config.NodeUrl;
  if (rc->config.NodeUrl.empty()) {
    runtime().sendDataStall.store(kNodeCheckStall);
    out.result = "NodeUrl is empty";
    if (!testMode) {
      refreshNodeUrl(rc->config);
      return out;
    }
    fmtPrintlnWithTime(out.result);
    return out;
  }
  const std::string line = postSnapshot(testMode, *rc, snapshot, clock, commands, out);
  if (!line.empty()) fmtPrintlnWithTime(line);
  return out;
}

}  // namespace corvanel
