// The fake service on plain POSIX sockets with a small HTTP/1.1 reader: one thread accepts, one
// thread serves each connection (one request, then close). Writing the answers by hand is what
// lets a test send any status line, including ones a regular server library would not.
#include "fake_service/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>
#include <stdexcept>

namespace corvanel::fake {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCorePrefix = "/corvanel-api/v2/";
// nodeAddress() and nodeBase() build the same path from their own literals, so a change here must
// be made there too.
constexpr std::string_view kNodePrefix = "/node/corvanel/v2/";
// Limits the bytes held while the end of a head or line has not been found.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;
// A client that goes quiet this long mid-request is given up.
constexpr auto kIdleLimit = std::chrono::seconds(30);

// Serves both directions, endpoint to name and back. An endpoint missing here would be named
// "unknown" and could not be chosen by name.
constexpr std::pair<Endpoint, std::string_view> kNames[] = {
    {Endpoint::ValidateKey, "validate-key"}, {Endpoint::ServerAdd, "server-add"},
    {Endpoint::NodeLookup, "node-lookup"},   {Endpoint::Pause, "pause"},
    {Endpoint::Unpause, "unpause"},          {Endpoint::CheckPause, "check-pause"},
    {Endpoint::Uninstall, "uninstall"},      {Endpoint::Statistics, "statistics"},
    {Endpoint::ScanIp, "scan-ip"},           {Endpoint::Unknown, "unknown"},
};

// The overloads that take a name go through here before they lock anything, so a misspelt name in
// a test throws at once instead of quietly configuring nothing.
Endpoint endpointOrThrow(std::string_view name) {
  auto e = endpointFromName(name);
  if (!e) throw std::invalid_argument("unknown fake service endpoint: " + std::string(name));
  return *e;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // A code without an entry still gets a phrase, which keeps the status line in three parts.
      return "Status";
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A negative result marks a character that is not a hex digit; percentDecode tests for that
  // before using the value.
  return -1;
}

// Undoes form encoding. "%41" becomes 4 * 16 + 1 = 65, the letter A, and "+" becomes a space. An
// incomplete or invalid escape such as "%4" or "%zz" is kept as it was sent.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      // Steps over the two digits; the loop's own increment passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits first and decodes afterwards, so an encoded "&" or "=" inside a value stays part of it.
// "a=1&&b" gives a = "1" and b = "", and "k=x=y" is cut at the first "=" into k and "x=y".
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = percentDecode(part.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string{} : percentDecode(part.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));  // first occurrence wins
  }
  return out;
}

// Maps a path to its endpoint and the id in it. Repeated "/" are collapsed first, as many web
// servers do, so a node address stored with a doubled "/" still reaches the node endpoints; the
// recorded path keeps what was sent.
std::pair<Endpoint, std::string> route(std::string_view rawPath) {
  std::string path;
  for (char c : rawPath) {
    if (c == '/' && !path.empty() && path.back() == '/') continue;
    path += c;
  }
  // A trailing "/" adds no empty segment, so "server/add/" yields the same two segments as
  // "server/add". The views point into the local path, which is why the ids are copied into
  // strings before returning.
  auto segments = [](std::string_view rest) {
    std::vector<std::string_view> out;
    while (!rest.empty()) {
      auto slash = rest.find('/');
      out.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    return out;
  };
  std::string_view p = path;
  if (p.starts_with(kCorePrefix)) {
    auto s = segments(p.substr(kCorePrefix.size()));
    if (s.size() == 2 && s[0] == "validate-key" && !s[1].empty())
      return {Endpoint::ValidateKey, std::string(s[1])};
    // Must come before the lookup below, which would otherwise take "add" for a server id.
    if (s.size() == 2 && s[0] == "server" && s[1] == "add") return {Endpoint::ServerAdd, {}};
    if (s.size() == 2 && s[0] == "server" && !s[1].empty())
      return {Endpoint::NodeLookup, std::string(s[1])};
    if (s.size() == 3 && s[0] == "server" && !s[1].empty()) {
      if (s[2] == "pause") return {Endpoint::Pause, std::string(s[1])};
      if (s[2] == "unpause") return {Endpoint::Unpause, std::string(s[1])};
      if (s[2] == "check-pause") return {Endpoint::CheckPause, std::string(s[1])};
      if (s[2] == "uninstall") return {Endpoint::Uninstall, std::string(s[1])};
    }
  } else if (p.starts_with(kNodePrefix)) {
    auto s = segments(p.substr(kNodePrefix.size()));
    if (s.size() == 4 && s[0] == "server" && !s[1].empty() && s[2] == "statistics" && s[3] == "add")
      return {Endpoint::Statistics, std::string(s[1])};
    if (s.size() == 3 && s[0] == "server" && !s[1].empty() && s[2] == "scan-ip")
      return {Endpoint::ScanIp, std::string(s[1])};
  }
  return {Endpoint::Unknown, {}};
}

// Unknown falls under GET here, but serve() does not check the method of an unknown path.
std::string_view expectedMethod(Endpoint e) {
  switch (e) {
    case Endpoint::ServerAdd:
    case Endpoint::Statistics:
    case Endpoint::ScanIp:
      return "POST";
    default:
      return "GET";
  }
}

// The status code a raw status line carries, for choosing the default body; 200 if unreadable.
int codeOfStatusLine(std::string_view line) {
  // "HTTP/1.1 503 Busy" yields 503: reading starts after the first space and stops at the first
  // character that is not a digit. A line without a space, or with letters there, yields 200.
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 200;
  auto rest = line.substr(sp + 1);
  int code = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  return ec == std::errc{} ? code : 200;
}

std::string randomHex(std::size_t n) {
  // One generator per thread, so connections served at the same time need no lock for it.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n, '0');
  for (auto& c : out) c = kDigits[gen() & 15];
  return out;
}

// Escapes quotes and backslashes. Control characters pass through unchanged, so callers must not
// hand in text that contains them.
std::string jsonQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Ready means the awaited event came, Elapsed that the deadline passed, Stopped that the fake is
// shutting down, and Gone that the client closed or the wait failed.
enum class Wait { Ready, Elapsed, Stopped, Gone };

// Waits for fd to become ready for `events`, for the fake to stop (wake readable) or the
// deadline. With events == 0 it only watches for the client closing its side.
Wait waitFor(int fd, int wake, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew in each round, so interruptions and discarded input do not
    // extend the deadline. Rounding up matters: 0.4 ms rounded down to 0 would end the wait early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::Elapsed;
    pollfd fds[2] = {{fd, static_cast<short>(events ? events : POLLIN), 0}, {wake, POLLIN, 0}};
    // poll takes an int of milliseconds, which a deadline of time_point::max() would overflow.
    // Waiting at most a minute at a time and looping covers any length.
    int timeout = static_cast<int>(std::min<long long>(left, 60'000));
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Gone;
    }
    // Stopping is tested before the socket, so a client that keeps sending cannot hold up the
    // shutdown.
    if (fds[1].revents) return Wait::Stopped;
    if (fds[0].revents == 0) continue;
    // A hang-up or socket error also ends up here as Ready; the recv or send that follows then
    // reports it.
    if (events) return Wait::Ready;
    // Only watching: drain whatever the client sends, end on its close or an error.
    char sink[4096];
    // The input has to be taken out, or poll would return at once in every round and the loop
    // would spin. A result of 0 means the client has closed its sending side.
    ssize_t r = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return Wait::Gone;
  }
}

// The idle limit starts afresh after each partial send, so a slow client is fine as long as it
// keeps reading. False means that the client is gone or idle, or that the fake is stopping.
bool sendAll(int fd, int wake, std::string_view data) {
  while (!data.empty()) {
    if (waitFor(fd, wake, POLLOUT, Clock::now() + kIdleLimit) != Wait::Ready) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the SIGPIPE raised
    // otherwise would by default end the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Buffered reading of one request, every wait cut short by the stop signal.
class Reader {
 public:
  Reader(int fd, int wake) : fd_(fd), wake_(wake) {}

  // Reads up to and including the empty line ending the head; returns the head without it.
  std::optional<std::string> head() {
    for (;;) {
      // The search starts at pos_, and bytes behind the empty line stay in the buffer, where the
      // body reads find them.
      auto end = buf_.find("\r\n\r\n", pos_);
      if (end != std::string::npos) {
        std::string h = buf_.substr(pos_, end - pos_);
        pos_ = end + 4;
        return h;
      }
      // The limit is on bytes held without an end in sight, so a client that never finishes its
      // head cannot grow the buffer without bound.
      if (buf_.size() - pos_ > kMaxHeaderBytes || !fill()) return std::nullopt;
    }
  }
  std::optional<std::string> line() {
    for (;;) {
      auto end = buf_.find("\r\n", pos_);
      if (end != std::string::npos) {
        std::string l = buf_.substr(pos_, end - pos_);
        pos_ = end + 2;
        return l;
      }
      if (buf_.size() - pos_ > kMaxHeaderBytes || !fill()) return std::nullopt;
    }
  }
  std::optional<std::string> bytes(std::size_t n) {
    // n may include bytes that arrived along with the head; fill() is called just for what is
    // still lacking.
    while (buf_.size() - pos_ < n)
      if (!fill()) return std::nullopt;
    std::string b = buf_.substr(pos_, n);
    pos_ += n;
    return b;
  }
  // Tells serve() that part of the body has already arrived, in which case the client is not
  // waiting for "100 Continue".
  bool buffered() const { return buf_.size() > pos_; }

 private:
  // Returning true means "try again", not "new data": after an interrupted or empty read the
  // buffer is unchanged. The callers therefore test their own condition again in a loop.
  bool fill() {
    if (waitFor(fd_, wake_, POLLIN, Clock::now() + kIdleLimit) != Wait::Ready) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    // The buffer is emptied only when all of it has been consumed, so no unread byte is lost or
    // moved.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  int wake_;
  std::string buf_;
  // Bytes before pos_ are consumed. pos_ never passes the end of buf_, so the unsigned subtraction
  // buf_.size() - pos_ cannot wrap.
  std::size_t pos_ = 0;
};

// Reads a chunked body; nullopt when malformed or too large.
std::optional<std::string> readChunked(Reader& r) {
  std::string body;
  for (;;) {
    auto sizeLine = r.line();
    if (!sizeLine) return std::nullopt;
    std::string_view hex = trim(*sizeLine);
    // Chunk extensions after ";" are dropped: "5;x=1" is a chunk of 5 bytes.
    hex = hex.substr(0, hex.find(';'));
    std::size_t size = 0;
    auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
    if (ec != std::errc{} || hex.empty() || body.size() + size > kMaxBodyBytes) return std::nullopt;
    if (size == 0) break;
    // Takes the data together with the two bytes of line end behind it; the append below keeps the
    // first size bytes. Leaving those two unread would make the next size line come out empty.
    auto data = r.bytes(size + 2);
    if (!data) return std::nullopt;
    body.append(*data, 0, size);
  }
  // The size-0 chunk ends the data but not the message.
  for (;;) {  // trailers up to the empty line
    auto trailer = r.line();
    if (!trailer) return std::nullopt;
    if (trailer->empty()) return body;
  }
}

}  // namespace

std::string_view endpointName(Endpoint e) {
  for (auto& [endpoint, name] : kNames)
    if (endpoint == e) return name;
  return "unknown";
}

std::optional<Endpoint> endpointFromName(std::string_view name) {
  for (auto& [endpoint, n] : kNames)
    if (n == name) return endpoint;
  return std::nullopt;
}

// Names are compared without regard to case, and the first of several equal headers is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return v;
  return std::nullopt;
}

// A body of nullopt leaves the choice to serve(), which fills in the endpoint's default or an
// error object. An empty string is different: it sends an empty body.
Reply Reply::code(int status, std::optional<std::string> body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The line is sent as given, without its line end. The code inside it still decides the default
// body and whether the pause state changes.
Reply Reply::raw(std::string statusLine, std::optional<std::string> body) {
  Reply r;
  r.statusLine = std::move(statusLine);
  r.body = std::move(body);
  return r;
}

Reply Reply::json(std::string body) { return code(200, std::move(body)); }

// A duration of zero or less means no limit: the connection then hangs until the client closes or
// the fake stops.
Reply Reply::hanging(std::chrono::milliseconds forAtMost) {
  Reply r;
  r.hang = true;
  r.hangFor = forAtMost;
  return r;
}

// The request is still read and recorded; the connection then closes without a byte of answer.
Reply Reply::dropped() {
  Reply r;
  r.drop = true;
  return r;
}

// Held through a unique_ptr so that its address stays the same when the vector of connections
// grows or is reordered; the serving thread keeps a plain pointer to it.
struct FakeService::Connection {
  int fd = -1;
  // Set as the thread's last step, so joining a thread marked done takes next to no time.
  std::atomic<bool> done{false};
  std::thread thread;
};

FakeService::FakeService(std::uint16_t port) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // A constructor that throws gets no destructor call, so the descriptors must be closed here. The
  // message is built first because close may change errno.
  auto fail = [this](const char* what) {
    std::string msg = std::string("fake service: ") + what + ": " + std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    throw std::runtime_error(msg);
  };
  if (wakeFd_ < 0 || listenFd_ < 0) fail("socket");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only, whatever the caller wants
  addr.sin_port = htons(port);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(listenFd_, 128) != 0) fail("listen");
  // With port 0 the kernel picks a free port, and reading the address back is how port_ learns
  // which one.
  socklen_t len = sizeof addr;
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the descriptors set up above. Clients that connect
  // before it runs wait in the listen queue.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeService::~FakeService() { stop(); }

std::string FakeService::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
std::string FakeService::coreBase() const {
  return "http://" + hostPort() + std::string(kCorePrefix);
}
// Has no trailing "/", since callers append a path that begins with one, as nodeBase() does.
std::string FakeService::nodeAddress() const { return "http://" + hostPort() + "/node"; }
std::string FakeService::nodeBase() const { return nodeAddress() + "/corvanel/v2/"; }

void FakeService::setReply(Endpoint e, Reply reply) {
  std::lock_guard lock(mutex_);
  // Replaces the whole slot, so scripted replies still waiting for this endpoint are dropped as
  // well.
  replies_[e] = EndpointReplies{std::move(reply), {}};
}
void FakeService::setReply(std::string_view name, Reply reply) {
  setReply(endpointOrThrow(name), std::move(reply));
}

// Replaces what was queued before but keeps the standing reply, which answers again once the queue
// is used up. To have both, call setReply first and script second, since setReply clears the
// queue.
void FakeService::script(Endpoint e, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  auto& slot = replies_[e];
  slot.scripted.assign(std::make_move_iterator(replies.begin()),
                       std::make_move_iterator(replies.end()));
}
void FakeService::script(std::string_view name, std::vector<Reply> replies) {
  script(endpointOrThrow(name), std::move(replies));
}

void FakeService::resetReplies() {
  std::lock_guard lock(mutex_);
  replies_.clear();
}

// Returns a copy taken under the lock, because connection threads may append to the list at the
// same moment.
std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeService::requestsTo(Endpoint e) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (auto& r : requests_)
    if (r.endpoint == e) out.push_back(r);
  return out;
}
std::vector<RecordedRequest> FakeService::requestsTo(std::string_view name) const {
  return requestsTo(endpointOrThrow(name));
}

std::size_t FakeService::countTo(Endpoint e) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(requests_, [e](auto& r) { return r.endpoint == e; }));
}

// Sequence numbers go on counting. A request still being answered is then no longer found by its
// number, and its status is simply not filled in.
void FakeService::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool FakeService::waitForRequests(Endpoint e, std::size_t n,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so requests that came earlier count too, and at the
  // timeout its last result is returned. Counting uses the record, so with recording off this
  // cannot reach a new n. A counted request may not have its status yet.
  return recorded_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::ranges::count_if(requests_, [e](auto& r) { return r.endpoint == e; })) >= n;
  });
}
bool FakeService::waitForRequests(std::string_view name, std::size_t n,
                                  std::chrono::milliseconds timeout) const {
  return waitForRequests(endpointOrThrow(name), n, timeout);
}

void FakeService::setRecording(bool on) {
  std::lock_guard lock(mutex_);
  // With recording off, requests are still answered and numbered, and the observer is still told.
  recording_ = on;
}

FakeService::PauseState FakeService::pauseState() const {
  std::lock_guard lock(mutex_);
  return pause_;
}

void FakeService::setPauseState(PauseState state) {
  std::lock_guard lock(mutex_);
  pause_ = state;
}

// The observer runs on the connection threads, possibly on several at once, so it must do its own
// locking. A request that has already copied the old observer may still call it after this
// returns.
void FakeService::setObserver(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// A second call returns at once, which lets the destructor follow an explicit stop. It must not be
// called from the observer: that runs on a connection thread, and the thread would have to join
// itself.
void FakeService::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Never read back, so every present and future poll on it wakes at once.
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof one);
  // The accept thread goes first so that no connection can be added while the rest are joined. The
  // descriptors are closed after that, since the threads poll wakeFd_ to the end.
  if (acceptThread_.joinable()) acceptThread_.join();
  reapFinished(true);
  ::close(listenFd_);
  ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
  recorded_.notify_all();
}

// Finished connections are moved out under the lock and joined after it is released, so waiting
// for a thread does not block the list. With all set, running ones are waited for too.
void FakeService::reapFinished(bool all) {
  std::vector<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(connMutex_);
    // Puts the connections to keep in front; those from it onwards are the ones to join.
    auto it = std::partition(connections_.begin(), connections_.end(),
                             [all](auto& c) { return !all && !c->done.load(); });
    std::move(it, connections_.end(), std::back_inserter(finished));
    connections_.erase(it, connections_.end());
  }
  for (auto& c : finished) c->thread.join();
}

void FakeService::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The timeout lets finished threads be collected within about a second, even when no new
    // client arrives.
    int n = ::poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    reapFinished(false);
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // A client can vanish between poll and accept; that is no reason to stop accepting.
    if (fd < 0) continue;
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    // conn is moved into the list below, so the thread gets the plain pointer. The thread may end
    // before that happens, which does no harm: while the fake runs, this same loop does the
    // reaping.
    Connection* raw = conn.get();
    conn->thread = std::thread([this, raw] {
      serve(raw->fd);
      ::close(raw->fd);
      raw->done = true;
    });
    std::lock_guard lock(connMutex_);
    connections_.push_back(std::move(conn));
  }
}

Reply FakeService::nextReply(Endpoint e) {
  // Caller holds mutex_.
  auto it = replies_.find(e);
  // Without a configured slot, an unknown path gets 404 and the known endpoints a default Reply.
  // Once setReply or script has made a slot for Unknown, its standing reply takes the place of the
  // 404.
  if (it == replies_.end()) return e == Endpoint::Unknown ? Reply::code(404) : Reply{};
  if (!it->second.scripted.empty()) {
    // A scripted reply is used once and can be moved out; the standing reply below is copied, as
    // it has to serve again.
    Reply r = std::move(it->second.scripted.front());
    it->second.scripted.pop_front();
    return r;
  }
  return it->second.standing;
}

std::string FakeService::defaultBody(Endpoint e) {
  // Caller holds mutex_.
  switch (e) {
    case Endpoint::ServerAdd:
      // The running number makes the ids differ within one fake, whatever the random part turns
      // out to be.
      ++issued_;
      return R"({"uid":)" + jsonQuote("fake" + std::to_string(issued_) + randomHex(20)) +
             R"(,"password":)" + jsonQuote(randomHex(32)) + R"(,"node_url":"","log_file":""})";
    case Endpoint::NodeLookup:
      // Points the client back at this same server, so its node requests arrive here as well.
      return R"({"node_url":)" + jsonQuote(nodeAddress()) + "}";
    case Endpoint::CheckPause:
      return std::string(R"({"is_paused":)") + (pause_.isPaused ? "true" : "false") +
             R"(,"pause_until":)" + std::to_string(pause_.pauseUntil) + "}";
    case Endpoint::Statistics:
      return R"({"update":false,"last_version":"2.8.2"})";
    default:
      return "{}";
  }
}

void FakeService::serve(int fd) {
  Reader reader(fd, wakeFd_);
  auto head = reader.head();
  // A head that is cut off, too long or too slow gets no answer and no record; the caller closes
  // the socket.
  if (!head) return;

  RecordedRequest rec;
  std::string_view h = *head;
  auto lineEnd = h.find("\r\n");
  std::string_view requestLine = h.substr(0, lineEnd);
  h = lineEnd == std::string_view::npos ? std::string_view{} : h.substr(lineEnd + 2);
  auto sp1 = requestLine.find(' ');
  // If there is no first space, adding 1 to npos would wrap to 0 and search from the start. For
  // "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the two characters from 4.
  auto sp2 = requestLine.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) {
    sendAll(fd, wakeFd_,
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  rec.method = requestLine.substr(0, sp1);
  rec.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = rec.target.find('?');
  // The path keeps its percent escapes, so an id taken from it is recorded as sent; only the query
  // is decoded.
  rec.path = rec.target.substr(0, q);
  if (q != std::string::npos) rec.rawQuery = rec.target.substr(q + 1);
  rec.query = parseQuery(rec.rawQuery);
  while (!h.empty()) {
    auto end = h.find("\r\n");
    auto line = h.substr(0, end);
    h = end == std::string_view::npos ? std::string_view{} : h.substr(end + 2);
    auto colon = line.find(':');
    // A line without a colon is skipped instead of failing the request.
    if (colon == std::string_view::npos) continue;
    rec.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
  }

  // Body: chunked or Content-Length; answer "100 Continue" first when the client waits for it,
  // or curl would pause a second before sending a larger body.
  auto transfer = rec.header("Transfer-Encoding");
  auto length = rec.header("Content-Length");
  // A chunked body takes precedence, and Content-Length is then ignored.
  bool chunked = transfer && equalsIgnoreCase(trim(*transfer), "chunked");
  std::size_t contentLength = 0;
  if (length && !chunked) {
    auto v = trim(*length);
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), contentLength);
    if (ec != std::errc{} || contentLength > kMaxBodyBytes) {
      sendAll(fd, wakeFd_,
              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
  }
  auto expect = rec.header("Expect");
  if (expect && equalsIgnoreCase(trim(*expect), "100-continue") && (chunked || contentLength > 0) &&
      !reader.buffered()) {
    if (!sendAll(fd, wakeFd_, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  }
  if (chunked) {
    auto body = readChunked(reader);
    if (!body) return;
    rec.body = std::move(*body);
  } else if (contentLength > 0) {
    auto body = reader.bytes(contentLength);
    if (!body) return;
    rec.body = std::move(*body);
  }

  auto [endpoint, id] = route(rec.path);
  rec.endpoint = endpoint;
  rec.id = std::move(id);
  // Unknown paths are exempt, so they get the configured or 404 reply whatever the method.
  bool wrongMethod = endpoint != Endpoint::Unknown && rec.method != expectedMethod(endpoint);

  Reply reply;
  {
    // Numbering, choosing the reply and recording happen under one lock, so with simultaneous
    // clients the order of the record matches the order in which scripted replies are handed out.
    std::lock_guard lock(mutex_);
    rec.sequence = ++issuedSequence_;
    // A wrong method is answered without calling nextReply, so it uses up no scripted reply.
    reply = wrongMethod ? Reply::code(405) : nextReply(endpoint);
    if (recording_) requests_.push_back(rec);
  }
  recorded_.notify_all();

  // Fills in the answer in the record and tells the observer.
  auto finish = [&](int status, std::string body) {
    rec.status = status;
    rec.responseBody = std::move(body);
    std::function<void(const RecordedRequest&)> observer;
    {
      std::lock_guard lock(mutex_);
      // Looked up by number, since clear() may have changed positions meanwhile; from the back,
      // since the entry is likely a recent one.
      for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
        if (it->sequence == rec.sequence) {
          it->status = rec.status;
          it->responseBody = rec.responseBody;
          break;
        }
      }
      observer = observer_;
    }
    // Called with a copy and without the lock, so the observer may call back into the fake, for
    // instance requests(), without a deadlock.
    if (observer) observer(rec);
  };

  // Status 0 in the record means that no answer was sent.
  if (reply.drop) return finish(0, {});
  if (reply.hang) {
    auto deadline =
        reply.hangFor.count() > 0 ? Clock::now() + reply.hangFor : Clock::time_point::max();
    // The result does not matter: time limit, closed client and stop all end in closing without an
    // answer.
    waitFor(fd, wakeFd_, 0, deadline);
    return finish(0, {});
  }
  // Elapsed is the good outcome here, as the full delay has passed. Otherwise the client left or
  // the fake is stopping, and there is nobody to answer.
  if (reply.delay.count() > 0 &&
      waitFor(fd, wakeFd_, 0, Clock::now() + reply.delay) != Wait::Elapsed)
    return finish(0, {});

  int code = reply.statusLine.empty() ? reply.status : codeOfStatusLine(reply.statusLine);
  std::string body;
  {
    std::lock_guard lock(mutex_);
    // Only a 2xx answer changes the pause state, so a test that scripts a 500 for pause sees
    // check-pause unchanged. The change comes before sending, so a client that has its answer
    // finds it in effect.
    bool success = code >= 200 && code < 300;
    if (success && endpoint == Endpoint::Pause) {
      // Stays 0 when pause_until is absent or unreadable, because from_chars leaves the value
      // alone on failure.
      std::int64_t until = 0;
      auto it = rec.query.find("pause_until");
      if (it != rec.query.end())
        std::from_chars(it->second.data(), it->second.data() + it->second.size(), until);
      pause_ = {true, until};
    } else if (success && endpoint == Endpoint::Unpause) {
      pause_ = {false, 0};
    }
    if (reply.body) {
      body = *reply.body;
    } else if (success) {
      // Must stay inside this lock: defaultBody reads the pause state and advances the id counter.
      body = defaultBody(endpoint);
    } else {
      // A 404 without a body of its own is answered with {"error":"Not Found"}.
      body = R"({"error":)" + jsonQuote(reasonPhrase(code)) + "}";
    }
  }

  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"},
      {"Content-Length", std::to_string(body.size())},
      {"Connection", "close"},
  };
  if (wrongMethod) headers.emplace_back("Allow", std::string(expectedMethod(endpoint)));
  for (auto& [name, value] : reply.headers) {
    // A header from the reply replaces the one with the same name instead of being sent twice.
    // This lets a test send a different Content-Type, or a Content-Length that does not fit the
    // body.
    auto same =
        std::ranges::find_if(headers, [&](auto& x) { return equalsIgnoreCase(x.first, name); });
    if (same != headers.end())
      *same = {name, value};
    else
      headers.emplace_back(name, value);
  }
  std::string out = reply.statusLine.empty() ? "HTTP/1.1 " + std::to_string(reply.status) + " " +
                                                   std::string(reasonPhrase(reply.status))
                                             : reply.statusLine;
  out += "\r\n";
  for (auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  // The body must be copied in before finish() below moves it away.
  out += body;
  // Recorded before sending so a client that has its answer also finds it in the record.
  finish(code, std::move(body));
  if (!sendAll(fd, wakeFd_, out)) return;
  // Half-close and let the client read to the end before the socket goes; closing with unread
  // input could reset the connection under the client's feet.
  ::shutdown(fd, SHUT_WR);
  // Waits up to two seconds for the client to close, discarding what it still sends.
  waitFor(fd, wakeFd_, 0, Clock::now() + std::chrono::seconds(2));
}

}  // namespace corvanel::fake
