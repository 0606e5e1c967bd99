// The status page decoder: every member through the shared JSON member rules, the process list
// by hand since it is the one member that holds records.
#include "integrations/fpm/status_page.h"

#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/json.h"

namespace corvanel {
namespace {

using nlohmann::ordered_json;

// Turns the text of a status page into a FpmStructurePure, and such a record back into one line of
// text. Parsing runs in two stages over one JSON object: a chained Decoder fills the pool's scalar
// members, then decodeProcesses walks the object again for the process list, using the same
// Decoder on each entry. Either stage's first error ends the parse, so a caller gets a complete
// record or an error, not a half-filled page.
bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, whatever the locale: 'P' (80) becomes 80 - 65 + 97 = 112, 'p'.
    // Bytes outside A-Z must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Stops at the first failing member; the error names it.
class Decoder {
 public:
  // Keeps a reference, so the JSON object must outlive the decoder; the callers here use it within
  // a single expression.
  explicit Decoder(const ordered_json& obj) : obj_(obj) {}
  template <typename T>
  Decoder& operator()(std::string_view key, T& out) {
    // After a failure the later calls in the chain do nothing, leaving their targets at their
    // former values and the first error in place.
    if (status_) status_ = decodeMember(obj_, key, out);
    return *this;
  }
  Status status() const { return status_; }

 private:
  const ordered_json& obj_;
  Status status_;
};

// Members are tried in the order of this chain, not of the page, so with two bad members the error
// is about the one listed first here.
Status decodeProcess(const ordered_json& obj, FpmProcessStructurePure& p) {
  return Decoder(obj)("pid", p.Pid)("state", p.State)("start time", p.StartTime)(
             "start since", p.StartSince)("requests", p.Requests)(
             "request duration", p.RequestDuration)("request method", p.RequestMethod)(
             "request uri", p.RequestUri)("content length", p.ContentLength)("user", p.User)(
             "script", p.Script)("last request cpu", p.LastRequestCpu)("last request memory",
                                                                       p.LastRequestMemory)
      .status();
}

Status kindMismatch(const ordered_json& value, std::string_view type) {
  return std::unexpected(Error{"json: cannot unmarshal " + jsonKindName(value) +
                               " into field \"processes\" of type " + std::string(type)});
}

// Every member named "processes" in document order, the last one standing; null keeps the list.
Status decodeProcesses(const ordered_json& obj, std::vector<FpmProcessStructurePure>& out) {
  for (const auto& [name, value] : obj.items()) {
    // A null is passed over before the name is compared, so it cannot clear a list read from an
    // earlier match.
    if (value.is_null() || !sameNameIgnoringCase(name, "processes")) continue;
    // A match of the wrong kind fails at once, even if a later match would hold a proper array.
    if (!value.is_array()) return kindMismatch(value, "[]FpmProcessStructurePure");
    std::vector<FpmProcessStructurePure> list;
    list.reserve(value.size());
    for (const ordered_json& entry : value) {
      // Starts fresh for each entry, so a member absent from one process does not inherit the
      // previous one's value.
      FpmProcessStructurePure p;
      // A null entry is a process with every figure at its default.
      if (!entry.is_null()) {
        if (!entry.is_object()) return kindMismatch(entry, "FpmProcessStructurePure");
        if (Status st = decodeProcess(entry, p); !st) return st;
      }
      list.push_back(std::move(p));
    }
    // Replaces rather than appends: "processes" with two entries followed by "Processes" with
    // three leaves three. Assigning only here also keeps a partly decoded list out of the result.
    out = std::move(list);
  }
  return {};
}

}  // namespace

Result<FpmStructurePure> parseFpmStatusPage(std::string_view body) {
  auto doc = parseJsonObject(body);
  if (!doc) return std::unexpected(doc.error());
  FpmStructurePure s;
  Status st =
      Decoder(*doc)("pool", s.Pool)("process manager", s.ProcessManager)("start time", s.StartTime)(
          "start since", s.StartSince)("accepted conn", s.AcceptedConn)(
          "listen queue", s.ListenQueue)("max listen queue", s.MaxListenQueue)(
          "listen queue len", s.ListenQueueLen)("idle processes", s.IdleProcesses)(
          "active processes", s.ActiveProcesses)("total processes", s.TotalProcesses)(
          "max active processes", s.MaxActiveProcesses)(
          "max children reached", s.MaxChildrenReached)("slow requests", s.SlowRequests)
          .status();
  if (!st) return std::unexpected(st.error());
  // Reuses st, which is known to hold success at this point, for the second stage.
  if (st = decodeProcesses(*doc, s.Processes); !st) return std::unexpected(st.error());
  return s;
}

std::string renderFpmStatusPage(const FpmStructurePure& s) {
  auto n = [](std::int64_t v) { return std::to_string(v); };
  std::string processes = "[";
  for (const FpmProcessStructurePure& p : s.Processes) {
    // The text is just "[" (size 1) before the first process, so the separating space goes only
    // between entries, and an empty list renders as "[]".
    if (processes.size() > 1) processes += " ";
    processes += renderFields({{"Pid", n(p.Pid)},
                               {"State", p.State},
                               {"StartTime", n(p.StartTime)},
                               {"StartSince", n(p.StartSince)},
                               {"Requests", n(p.Requests)},
                               {"RequestDuration", n(p.RequestDuration)},
                               {"RequestMethod", p.RequestMethod},
                               {"RequestUri", p.RequestUri},
                               {"ContentLength", n(p.ContentLength)},
                               {"User", p.User},
                               {"Script", p.Script},
                               {"LastRequestCpu", detail::toPart(p.LastRequestCpu)},
                               {"LastRequestMemory", n(p.LastRequestMemory)}});
  }
  processes += "]";
  return renderFields({{"Pool", s.Pool},
                       {"ProcessManager", s.ProcessManager},
                       {"StartTime", n(s.StartTime)},
                       {"StartSince", n(s.StartSince)},
                       {"AcceptedConn", n(s.AcceptedConn)},
                       {"ListenQueue", n(s.ListenQueue)},
                       {"MaxListenQueue", n(s.MaxListenQueue)},
                       {"ListenQueueLen", n(s.ListenQueueLen)},
                       {"IdleProcesses", n(s.IdleProcesses)},
                       {"ActiveProcesses", n(s.ActiveProcesses)},
                       {"TotalProcesses", n(s.TotalProcesses)},
                       {"MaxActiveProcesses", n(s.MaxActiveProcesses)},
                       {"MaxChildrenReached", n(s.MaxChildrenReached)},
                       {"SlowRequests", n(s.SlowRequests)},
                       {"Processes", processes}});
}

}  // namespace corvanel
