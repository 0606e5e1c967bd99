// A stand-in for the monitoring service (core and node API) on 127.0.0.1, for tests and for
// trying the agent by hand. It records every request and answers each endpoint as told: healthy
// by default, or with a chosen status, raw status line, body, header, delay or no answer at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvanel::fake {

// The service endpoints the agent calls, plus Unknown for every other path.
enum class Endpoint {
  ValidateKey,  // GET  core  validate-key/{key}
  ServerAdd,    // POST core  server/add
  NodeLookup,   // GET  core  server/{uid}
  Pause,        // GET  core  server/{uid}/pause?pause_until=N
  Unpause,      // GET  core  server/{uid}/unpause
  CheckPause,   // GET  core  server/{uid}/check-pause
  Uninstall,    // GET  core  server/{uid}/uninstall
  Statistics,   // POST node  server/{uid}/statistics/add
  ScanIp,       // POST node  server/{uid}/scan-ip
  Unknown,      // anything else (answered 404)
};

// Stable names: "validate-key", "server-add", "node-lookup", "pause", "unpause", "check-pause",
// "uninstall", "statistics", "scan-ip", "unknown".
std::string_view endpointName(Endpoint e);
// The endpoint of a stable name; nullopt for a name not in the list above.
std::optional<Endpoint> endpointFromName(std::string_view name);

// One request as received, and how the fake answered it.
struct RecordedRequest {
  Endpoint endpoint = Endpoint::Unknown;
  std::string method;                        // "GET", "POST", ...
  std::string target;                        // request target as received, query included
  std::string path;                          // target without "?query"
  std::string rawQuery;                      // text after "?", empty when none
  std::map<std::string, std::string> query;  // percent-decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as received
  std::string body;
  std::string id;  // the uid in the path (the API key for validate-key), empty when none
  // Answer: the status code sent (the one in a raw status line; 0 while pending, or when none
  // was sent: hang, drop, stop) and the body sent.
  int status = 0;
  std::string responseBody;
  std::uint64_t sequence = 0;  // 1, 2, ... in order of arrival over the fake's life

  // First value of a header, name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// How to answer one request. Members left at their defaults give the endpoint's healthy answer.
struct Reply {
  int status = 200;
  // When non-empty, sent verbatim (without the line end) as the status line instead of
  // "HTTP/1.1 <status> <reason>", e.g. "HTTP/1.1 200 Ok" or "HTTP/1.1 200".
  std::string statusLine;
  // The body; when absent, the endpoint's default for a 2xx status and a short error text else.
  std::optional<std::string> body;
  // Extra headers; one named like a default header (Content-Type, ...) replaces it.
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering (cut short, without an answer, when the fake stops).
  std::chrono::milliseconds delay{0};
  // Never answer: keep the connection open until the fake stops, or for hangFor when non-zero,
  // then close it without a word.
  bool hang = false;
  std::chrono::milliseconds hangFor{0};
  // Close the connection at once after reading the request, sending nothing.
  bool drop = false;

  // Shorthands for the common cases.
  static Reply code(int status, std::optional<std::string> body = std::nullopt);
  static Reply raw(std::string statusLine, std::optional<std::string> body = std::nullopt);
  static Reply json(std::string body);  // 200 with this body
  static Reply hanging(std::chrono::milliseconds forAtMost = std::chrono::milliseconds{0});
  static Reply dropped();
};

// The fake service. Every public member is thread-safe.
class FakeService {
 public:
  // Listens on 127.0.0.1:port (0 = an ephemeral port) and serves in background threads.
  // Throws std::runtime_error when the socket cannot be bound.
  explicit FakeService(std::uint16_t port = 0);
  // Stops: closes the listener and every open connection (hanging ones too) and joins all threads.
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", the value for CORVANEL_DEV_CORE_HOST.
  std::string hostPort() const;
  // "http://127.0.0.1:PORT/corvanel-api/v2/"
  std::string coreBase() const;
  // "http://127.0.0.1:PORT/node", the node address handed out by node look-ups.
  std::string nodeAddress() const;
  // nodeAddress() + "/corvanel/v2/", the node_url the agent stores after a look-up.
  std::string nodeBase() const;

  // Answer every later request to the endpoint with reply (replaces the standing reply and drops
  // any scripted replies left).
  void setReply(Endpoint e, Reply reply);
  void setReply(std::string_view endpointName, Reply reply);
  // Answer the next requests with these replies, in order; after them, the standing reply.
  void script(Endpoint e, std::vector<Reply> replies);
  void script(std::string_view endpointName, std::vector<Reply> replies);
  // Back to the healthy default answers for every endpoint; the pause state is kept.
  void resetReplies();

  // Every request recorded so far, in order of arrival (recorded as soon as it is read, so a
  // hanging request is already visible, with status 0).
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(Endpoint e) const;
  std::vector<RecordedRequest> requestsTo(std::string_view endpointName) const;
  std::size_t countTo(Endpoint e) const;
  // Forgets the recorded requests.
  void clear();
  // Waits until at least n requests to the endpoint are recorded; false on time-out.
  bool waitForRequests(Endpoint e, std::size_t n, std::chrono::milliseconds timeout) const;
  bool waitForRequests(std::string_view endpointName, std::size_t n,
                       std::chrono::milliseconds timeout) const;
  // Off: requests are answered but not kept (for a long-running receiver).
  void setRecording(bool on);

  // The pause state that check-pause reports; changed by answered pause/unpause requests.
  struct PauseState {
    bool isPaused = false;
    std::int64_t pauseUntil = 0;
  };
  PauseState pauseState() const;
  void setPauseState(PauseState state);

  // Called after each request was answered (or given up), from a connection thread, outside the
  // fake's lock. It must not call stop().
  void setObserver(std::function<void(const RecordedRequest&)> observer);

  // Stops serving; idempotent, also done by the destructor.
  void stop();

 private:
  struct Connection;
  struct EndpointReplies {
    Reply standing;
    std::deque<Reply> scripted;
  };

  void acceptLoop();
  void serve(int fd);
  Reply nextReply(Endpoint e);
  std::string defaultBody(Endpoint e);
  void reapFinished(bool all);

  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd, made readable once at stop so every poll wakes up

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  bool stopped_ = false;
  bool recording_ = true;
  std::vector<RecordedRequest> requests_;
  std::map<Endpoint, EndpointReplies> replies_;
  PauseState pause_;
  std::uint64_t issued_ = 0;          // registrations answered, for unique uids
  std::uint64_t issuedSequence_ = 0;  // requests read
  std::function<void(const RecordedRequest&)> observer_;

  std::mutex connMutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread acceptThread_;
};

}  // namespace corvanel::fake
