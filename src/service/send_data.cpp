// POST node_url + "server/" + uid + "/statistics/add" with the encoded snapshot. "200 OK" with a
// decodable answer counts as sent; anything else but an undecodable 200 counts as failed. A
// transport failure shortens the sending period to nodeCheckStall and looks the node up again.
#include "service/send_data.h"

#include "base/console.h"
#include "base/http.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/settings.h"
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
std::string postSnapshot(bool testMode, RequestConfig& rc, const serverData& snapshot) {
  runtime().sendDataStall.store(kSendDataDefaultStall);
  // The snapshot keeps the lines it holds; what was printed since is dropped (kept bounded).
  clearCorvanelLogs();

  const auto body = encodeServerData(snapshot);
  if (!body) return "Could not convert server statistics to json: " + body.error().message;

  const HttpResponse r = httpRequest(
      rc.config.NodeUrl + "server/" + escapePathSegment(rc.config.Uid) + "/statistics/add", *body,
      "POST", rc.headers);
  if (r.status == "200 OK") {
    runtime().sendDataStall.store(kSendDataDefaultStall);
    const auto answer = decodeNodeResponse(r.body);
    if (!answer) {
      return "Unable to parse server response. Data might or might not be sent: " + r.status +
             ", error: " + answer.error().message + verboseResponse(r.body);
    }
    if (answer->Update) updateCorvanel();
    if (auto s = incrementItemInLocalStorage("sent_sequences"); !s) {
      fmtPrintlnWithTimeVerbose("Unable to read/write storage item: " + s.error().message);
    }
    return "HTTP status:200 - Server data sent";
  }

  if (auto s = incrementItemInLocalStorage("failed_sequences"); !s) {
    fmtPrintlnWithTime("Unable to read/write storage item: " + s.error().message);
  }
  if (r.status == kHttpErrorStatus) {
    fmtPrintlnWithTime("Could not send data. HTTP status: " + r.status +
                       (isVerbose() ? ", Response: " + r.body : std::string()));
    runtime().sendDataStall.store(kNodeCheckStall);
    if (!testMode) refreshNodeUrl(rc.config);
    return "";
  }
  return "Could not send data. HTTP status: " + r.status + verboseResponse(r.body);
}

}  // namespace

serverData makeServerData(Data data) {
  serverData d;
  d.Data = std::move(data);
  d.Version = settings().agentVersion;
  d.Logs = copyCorvanelLogs();
  d.Platform = settings().platform;
  return d;
}

void sendData(bool testMode, const serverData& snapshot) {
  auto rc = getRequestConfig(!testMode);
  if (!rc) {
    fmtPrintlnWithTime("Unable to get config: " + rc.error().message);
    return;
  }
  if (rc->config.NodeUrl.empty()) {
    runtime().sendDataStall.store(kNodeCheckStall);
    if (!testMode) {
      refreshNodeUrl(rc->config);
      return;
    }
    fmtPrintlnWithTime("NodeUrl is empty");
    return;
  }
  const std::string line = postSnapshot(testMode, *rc, snapshot);
  if (!line.empty()) fmtPrintlnWithTime(line);
}

}  // namespace corvanel
