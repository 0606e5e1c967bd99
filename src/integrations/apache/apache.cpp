// Apache: the status page fetched with one GET per pass; its values go into the record as the
// page writes them.
#include "integrations/apache/apache.h"

#include "base/console.h"
#include "base/http.h"
#include "base/redact.h"
#include "base/unicode.h"
#include "integrations/apache/status_page.h"
#include "integrations/kit.h"

namespace corvanel {
namespace {

std::string renderParsed(const Apache& a) {
  FieldList fields;
  for (std::size_t i = 0; i < Apache::kCount; ++i) {
    fields.emplace_back(std::string(Apache::kFields[i].name), a.Fields[i]);
  }
  fields.emplace_back("Skip", a.Skip ? "true" : "false");
  return renderFields(fields);
}

}  // namespace

Result<ApacheConfig> parseApacheConfigFile() {
  auto values = readIntegrationConfig(kApacheConfigFile);
  if (!values) return std::unexpected(values.error());
  return ApacheConfig{values->at(0)};
}

FieldValues apacheConfigValues(const ApacheConfig& c) { return {c.Uri}; }

Status updateApacheConfigFile(const ApacheConfig& c) {
  return writeIntegrationConfig(kApacheConfigFile, apacheConfigValues(c));
}

std::string apacheStatusUri(std::string_view answer) {
  const std::string_view trimmed = trimSpace(answer);
  return std::string(trimmed.substr(0, trimmed.find('?'))) + "?auto";
}

TestOutcome testApacheConnection(const CollectionContext& ctx, const ApacheConfig& config,
                                 bool full) {
  const HttpResponse r = ctx.httpGet(config.Uri);
  verboseLine("test status:");
  verboseLine(r.status);
  verboseLine("test body:");
  // A transport failure's text names the URL; its password is already masked, this is a second
  // guard for anything else that echoes it.
  verboseLine(redactUrlCredentials(r.body));
  // The cause follows the message, for the operator reading setup's line, status or check.
  if (!fetched(r)) {
    return {false, "could not fetch apache status " + r.status + ": " + httpFailureCause(r)};
  }
  if (full) {
    const Apache page = parseApacheStubStats(r.body);
    verboseLine("parsed:");
    verboseLine(redactUrlCredentials(renderParsed(page)));
    // Any "200 OK" page parses; these two lines are what tells a status page from another one.
    if (page.field("load_1")->empty() || page.field("load_5")->empty()) {
      return {false,
              "apache status structure test failed: answered 200, but the page has no "
              "Load1 and Load5 lines (not a ?auto status page?): " +
                  httpBodySummary(r)};
    }
  }
  return {true, "connection established"};
}

Apache getApacheStatistics(const CollectionContext& ctx, const ApacheConfig& config) {
  const HttpResponse r = ctx.httpGet(config.Uri);
  if (!fetched(r)) return Apache{};
  return parseApacheStubStats(r.body);
}

}  // namespace corvanel
