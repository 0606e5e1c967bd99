#include "app/check_cmd.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent/snapshot.h"
#include "app/not_set_up_view.h"
#include "base/console.h"
#include "base/runtime.h"
#include "base/send_data_log.h"
#include "base/settings.h"
#include "base/unicode.h"
#include "integrations/payload.h"
#include "integrations/presence.h"
#include "integrations/privilege_advice.h"
#include "integrations/registry.h"

namespace corvanel {
namespace {

using Json = nlohmann::ordered_json;

// Rates need the second pass in a later second than the first.
constexpr std::chrono::seconds kPassGap{2};

struct PassResult {
  bool quickTest = false;
  std::string quickTestReason;        // the failed quick test's line, with its cause
  std::vector<std::string> messages;  // the console lines of the pass
  std::vector<SendDataLog> failures;  // the entries the payload's "log" would carry
  Json record;                        // as the payload carries it
};

struct Checked {
  const IntegrationRow* row = nullptr;
  std::string cause;  // "" when it passed
  std::vector<PassResult> passes;
  // What the account lacks for its collector, as the setup prints it (the database and broker
  // integrations, once their quick test passed); advice only, it does not fail the check.
  std::vector<std::string> privileges;
};

std::string lower(std::string_view s) { return asciiLower(s); }

// A console line without the time it was printed at ("2027/01/02 20:02:31 ").
std::string withoutTime(std::string_view line) {
  constexpr std::size_t kTime = 20;
  if (line.size() > kTime && line[4] == '/' && line[7] == '/' && line[13] == ':' &&
      line[kTime - 1] == ' ') {
    line.remove_prefix(kTime);
  }
  return std::string(trimSpace(line));
}

// The row a name given on the command line means: its status name, its menu's short name or its
// payload record's name, in any case ("nginx", "php-fpm", "fpm", "disk_health").
const IntegrationRow* rowNamed(const std::string& name) {
  const std::string n = lower(name);
  for (const IntegrationRow* row : integrationTable()) {
    if (n == lower(row->statusName) || n == lower(row->shortName) ||
        n == lower(integrationRecordKey(*row))) {
      return row;
    }
  }
  return nullptr;
}

std::string knownNames() {
  std::string names;
  for (const IntegrationRow* row : integrationTable()) {
    if (!names.empty()) names += ", ";
    names += integrationRecordKey(*row);
  }
  return names;
}

// A private copy of the local storage's files, so a pass here never moves the running agent's
// baselines; removed when done.
class PrivateStorage {
 public:
  PrivateStorage() : saved_(settings().localStoragePath) {
    char dir[] = "/tmp/corvanel-check-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(saved_, ec)) {
      // Only the agent's own regular files; a link is never followed.
      if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
      std::filesystem::copy_file(e.path(), dir_ / e.path().filename(), ec);
    }
    settings().localStoragePath = dir_.string() + "/";
  }
  ~PrivateStorage() {
    settings().localStoragePath = saved_;
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PrivateStorage(const PrivateStorage&) = delete;
  PrivateStorage& operator=(const PrivateStorage&) = delete;
  bool ready() const { return !dir_.empty(); }

 private:
  std::string saved_;
  std::filesystem::path dir_;
};

// Encoded as a pass's snapshot is, so the record is exactly what a post would carry.
Json recordAsPosted(const IntegrationRow& row, Data& filled) {
  Data only;
  moveIntegrationRecord(row, filled, only);
  const auto text = encodeSnapshot(std::move(only));
  if (!text) return Json(text.error().message);
  return Json::parse(*text)["data"][std::string(integrationRecordKey(row))];
}

PassResult runPass(const IntegrationRow& row, const IntegrationConfig& config) {
  PassResult pass;
  clearCorvanelLogs();
  drainSendDataLog();
  Data data;
  const CollectionContext host = realCollectionContext();
  const TestOutcome test = runQuickTest(row, host, config);
  pass.quickTest = test.ok;
  if (!test.ok) pass.quickTestReason = test.message;
  if (pass.quickTest) collectIntegration(row, host, config, data);
  for (const std::string& line : takeCorvanelLogs()) pass.messages.push_back(withoutTime(line));
  pass.failures = drainSendDataLog();
  pass.record = recordAsPosted(row, data);
  return pass;
}

bool skipped(const PassResult& p) { return p.record.is_object() && p.record.value("skip", false); }

// Why the integration does not deliver, from what its second pass gave; "" when it does.
std::string causeOf(const Checked& c) {
  const PassResult& last = c.passes.back();
  if (!last.failures.empty()) return last.failures.front().Message;
  if (!last.quickTest) {
    if (!last.quickTestReason.empty()) return "quick test failed: " + last.quickTestReason;
    return last.messages.empty() ? "quick test failed"
                                 : "quick test failed: " + last.messages.back();
  }
  if (skipped(last)) {
    return last.messages.empty() ? "the record is marked skip"
                                 : "the record is marked skip: " + last.messages.back();
  }
  return "";
}

Checked check(const IntegrationRow& row, const Result<IntegrationConfig>& config) {
  Checked c;
  c.row = &row;
  if (!config) {
    c.cause = config.error().kind == ErrorKind::Missing
                  ? "not set up (no " + std::string(row.configFile.fileName) + ")"
                  : config.error().message;
    return c;
  }
  c.passes.push_back(runPass(row, *config));
  runtime().sleepFor(kPassGap);
  c.passes.push_back(runPass(row, *config));
  // No baseline yet (no agent ran since the storage file went missing): the first pass only
  // wrote the file, the second its first baseline; a third gives the first rates.
  if (skipped(c.passes[0]) && skipped(c.passes[1]) && c.passes[1].quickTest) {
    runtime().sleepFor(kPassGap);
    c.passes.push_back(runPass(row, *config));
  }
  c.cause = causeOf(c);
  if (c.passes.back().quickTest) {
    if (const auto privileges = rowPrivileges(row, realCollectionContext(), *config)) {
      c.privileges = privilegeAdviceLines(*privileges);
    }
  }
  return c;
}

void printHuman(const Checked& c) {
  std::string out = std::string(c.row->statusName) + ": " +
                    (c.cause.empty() ? "ok" : "failed: " + c.cause) + "\n";
  for (std::size_t i = 0; i < c.passes.size(); ++i) {
    const PassResult& p = c.passes[i];
    out += "  pass " + std::to_string(i + 1) + ": quick test " +
           (p.quickTest ? "passed"
                        : "failed" + (p.quickTestReason.empty() ? "" : ": " + p.quickTestReason)) +
           "\n";
    for (const std::string& m : p.messages) {
      // A line that is also a failure entry is shown once, as the entry.
      const bool entry =
          std::ranges::any_of(p.failures, [&](const SendDataLog& f) { return f.Message == m; });
      if (!entry) out += "    " + m + "\n";
    }
    for (const SendDataLog& f : p.failures) {
      out += "    failure entry (type " + std::to_string(f.TypeId) + "): " + f.Message + "\n";
    }
  }
  if (!c.passes.empty()) out += "  record: " + c.passes.back().record.dump() + "\n";
  for (const std::string& line : c.privileges) out += "  " + line + "\n";
  printOut(out);
}

Json asJson(const Checked& c) {
  Json passes = Json::array();
  for (const PassResult& p : c.passes) {
    Json failures = Json::array();
    for (const SendDataLog& f : p.failures) {
      failures.push_back({{"type_id", f.TypeId}, {"message", f.Message}});
    }
    passes.push_back({{"quick_test", p.quickTest},
                      {"messages", p.messages},
                      {"failures", std::move(failures)},
                      {"record", p.record}});
  }
  return {{"name", c.row->statusName},  {"config_file", c.row->configFile.fileName},
          {"ok", c.cause.empty()},      {"cause", c.cause},
          {"privileges", c.privileges}, {"passes", std::move(passes)}};
}

void printNotSetUp(const std::vector<NotSetUp>& notSetUp) {
  if (notSetUp.empty()) return;
  std::string out = "not set up, found on this host ('corvanel integrate', then the choice):\n";
  for (const std::string& line : notSetUpLines(notSetUp)) out += "  " + line + "\n";
  printOut(out);
}

}  // namespace

int checkCmd(const checkT& o) {
  std::vector<const IntegrationRow*> rows;
  for (const std::string& name : o.Names) {
    const IntegrationRow* row = rowNamed(name);
    if (row == nullptr) {
      writeStderrLine("check: no integration is called \"" + name + "\"; one of: " + knownNames());
      return 1;
    }
    rows.push_back(row);
  }
  std::vector<Result<IntegrationConfig>> configs;
  if (rows.empty()) {
    for (const IntegrationRow* row : integrationTable()) {
      auto config = readRowConfig(*row);
      if (!config && config.error().kind == ErrorKind::Missing) continue;
      if (config && !integrationConfigured(*row, *config)) continue;
      rows.push_back(row);
      configs.push_back(std::move(config));
    }
  } else {
    for (const IntegrationRow* row : rows) configs.push_back(readRowConfig(*row));
  }
  // Without names, also what else could be monitored here.
  std::vector<NotSetUp> notSetUp;
  if (o.Names.empty()) {
    const CollectionContext host = realCollectionContext();
    notSetUp = integrationsNotSetUp(host, softwaresRunningNow(host));
  }
  if (rows.empty() && !o.Json) {
    printOut("no integration is set up; add one with 'corvanel integrate'\n");
    printNotSetUp(notSetUp);
    return 0;
  }

  PrivateStorage storage;
  if (!storage.ready()) {
    writeStderrLine("check: could not make a private copy of the local storage in /tmp");
    return 1;
  }
  // The lines of each pass are shown with it, not as they come.
  setLogSink([](std::string_view) {});
  std::vector<Checked> results;
  for (std::size_t i = 0; i < rows.size(); ++i) results.push_back(check(*rows[i], configs[i]));
  setLogSink(nullptr);

  bool allOk = true;
  Json doc = Json::array();
  for (const Checked& c : results) {
    allOk = allOk && c.cause.empty();
    if (o.Json) {
      doc.push_back(asJson(c));
    } else {
      printHuman(c);
    }
  }
  if (o.Json) {
    Json out{{"integrations", std::move(doc)}};
    if (o.Names.empty()) out["not_set_up"] = notSetUpJson(notSetUp);
    printOut(out.dump() + "\n");
  } else {
    printNotSetUp(notSetUp);
  }
  return allOk ? 0 : 1;
}

}  // namespace corvanel
