// A stand-in for a CouchDB server on 127.0.0.1 (an ephemeral port), for the tests of the CouchDB
// integration: `/_membership` and `/_node/<name>/_stats` behind basic authentication, in the
// shapes CouchDB documents, with counters the test moves between passes and modes for the
// awkward answers (strings, "NaN", histograms, a huge tree, odd node names). Header only, so
// both the unit and the server test executables can use it.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::testing {

class CouchdbStandIn {
 public:
  struct Options {
    std::string user = "admin";
    std::string password = "s3cret";
    std::vector<std::string> nodes{"couchdb@127.0.0.1"};
    // Metric values as texts ("42", " 12", "12abc", "1e400", "NaN", "Inf") beside the numbers.
    bool strings = false;
    // Extra groups of metrics, enough to make the stored tree longer than 64 KiB.
    int hugeGroups = 0;
  };

  explicit CouchdbStandIn(Options options) : options_(std::move(options)) {
    server_.Get(R"(.*)",
                [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    // One request per connection: a kept-alive idle connection would hold up stop() for the
    // server's keep-alive time.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost and the destructor would wait for ever.
    while (port_ > 0 && !server_.is_running()) std::this_thread::yield();
  }
  ~CouchdbStandIn() {
    server_.stop();
    thread_.join();
  }
  CouchdbStandIn(const CouchdbStandIn&) = delete;
  CouchdbStandIn& operator=(const CouchdbStandIn&) = delete;

  bool listening() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Moves node's request counter on by n (and its open databases gauge down by one).
  void advance(const std::string& node, std::int64_t n) {
    std::lock_guard lock(mu_);
    requests_[node] += n;
    openDatabases_[node] -= 1;
  }
  void setNodes(std::vector<std::string> nodes) {
    std::lock_guard lock(mu_);
    options_.nodes = std::move(nodes);
  }
  // Whether node's `_stats` answers with an HTML error page instead of JSON.
  void setBroken(const std::string& node, bool broken) {
    std::lock_guard lock(mu_);
    broken_[node] = broken;
  }
  // A body node's `_stats` answers with in place of its statistics ("" for the statistics).
  void setStatsBody(const std::string& node, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[node] = std::move(body);
  }
  // The request counter of node as its last `_stats` answer gave it.
  std::int64_t servedRequests(const std::string& node) const {
    std::lock_guard lock(mu_);
    const auto it = served_.find(node);
    return it == served_.end() ? -1 : it->second;
  }
  // Every request target (path and query, as sent) received so far.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  // Whether any request so far came without the right credentials.
  int unauthorized() const {
    std::lock_guard lock(mu_);
    return unauthorized_;
  }

 private:
  using json = nlohmann::ordered_json;

  static std::string base64(const std::string& in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
      const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                         (static_cast<unsigned char>(in[i + 1]) << 8) |
                         static_cast<unsigned char>(in[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
      const unsigned v = static_cast<unsigned char>(in[i]) << 16;
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += "==";
    } else if (i + 2 == in.size()) {
      const unsigned v =
          (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += kAlphabet[(v >> 6) & 63];
      out += '=';
    }
    return out;
  }

  static json metric(json value, const char* type) {
    return json{{"value", std::move(value)}, {"type", type}, {"desc", "a metric"}};
  }

  json statsOf(const std::string& node) {
    const std::int64_t requests = 1000 + requests_[node];
    served_[node] = requests;
    json histogram = {{"min", 0.5},
                      {"max", 120.0},
                      {"arithmetic_mean", 3.25},
                      {"median", 2.0},
                      {"n", requests},
                      {"percentile", {{50, 2.0}, {99, 90.0}}},
                      {"histogram", {{1.0, 4}, {5.0, 9}}}};
    json body = {
        {"couchdb",
         {{"httpd",
           {{"requests", metric(requests, "counter")}, {"bulk_requests", metric(7, "counter")}}},
          {"open_databases", metric(100 + openDatabases_[node], "counter")},
          {"request_time", metric(std::move(histogram), "histogram")},
          {"auth_cache_hits", metric(2 * requests, "counter")}}},
        {"couch_log",
         {{"level", {{"info", metric(5, "counter")}, {"error", metric(0, "counter")}}}}},
        {"fabric", {{"worker", {{"timeouts", metric(nullptr, "counter")}}}}}};
    if (options_.strings) {
      body["strings"] = {{"text", metric(std::to_string(requests), "counter")},
                         {"leading_blank", metric(" 12", "counter")},
                         {"trailing_letters", metric("12abc", "counter")},
                         {"too_big", metric("1e400", "counter")},
                         {"nan", metric("NaN", "counter")},
                         {"inf", metric("Inf", "counter")},
                         {"yes", metric(true, "counter")},
                         {"list", metric(json::array({1, 2}), "counter")}};
    }
    for (int g = 0; g < options_.hugeGroups; ++g) {
      json group = json::object();
      for (int m = 0; m < 50; ++m) {
        group["a_rather_long_metric_name_number_" + std::to_string(m)] =
            metric(requests + m, "counter");
      }
      body["group_" + std::to_string(g)] = std::move(group);
    }
    return body;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    targets_.push_back(req.target);
    const std::string expected = "Basic " + base64(options_.user + ":" + options_.password);
    if (req.get_header_value("Authorization") != expected) {
      ++unauthorized_;
      res.status = 401;
      res.set_content(R"({"error":"unauthorized","reason":"Name or password is incorrect."})",
                      "application/json");
      return;
    }
    if (req.path == "/_membership") {
      const json body = {{"all_nodes", options_.nodes}, {"cluster_nodes", options_.nodes}};
      res.set_content(body.dump(), "application/json");
      return;
    }
    const std::string prefix = "/_node/", suffix = "/_stats";
    if (req.path.size() > prefix.size() + suffix.size() && req.path.starts_with(prefix) &&
        req.path.ends_with(suffix)) {
      const std::string node =
          req.path.substr(prefix.size(), req.path.size() - prefix.size() - suffix.size());
      for (const std::string& known : options_.nodes) {
        if (known == node && broken_[node]) {
          res.status = 500;
          res.set_content("<html><body>Internal Server Error</body></html>", "text/html");
          return;
        }
        if (known == node && !bodies_[node].empty()) {
          res.set_content(bodies_[node], "application/json");
          return;
        }
        if (known == node) {
          res.set_content(statsOf(node).dump(), "application/json");
          return;
        }
      }
    }
    res.status = 404;
    res.set_content(R"({"error":"not_found","reason":"Database does not exist."})",
                    "application/json");
  }

  Options options_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> requests_, openDatabases_, served_;
  std::map<std::string, bool> broken_;
  std::map<std::string, std::string> bodies_;
  std::vector<std::string> targets_;
  int unauthorized_ = 0;
};

}  // namespace corvanel::testing
