// The Nginx stub status scanner on the captured page and on broken ones, the counter
// processing of one pass against a stored baseline, and the causes its test and collector give
// for a page they could not use (loopback pages; the real server is exercised by the servers
// tests).
#include "integrations/nginx/nginx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/send_data_log.h"
#include "integrations/nginx/stub_status.h"
#include "support/logged_messages.h"
#include "support/silent_listener.h"
#include "support/status_page.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the Nginx code in layers, from the text scanner up to the collector. The first tests feed
// page bodies straight to scanStubStatus and compare the seven figures or the exact error text.
// The NginxCounters fixture adds a temporary storage file and a fixed clock, so parseStubStats can
// turn raw counters into per-second rates and the rewritten baseline can be compared as text.
// NginxPage extends it with a loopback server for the connection test and the collector. Inside
// the loops each case sets up its own baseline or page, because a pass overwrites the stored one.
const std::string kPage =
    "Active connections: 1 \nserver accepts handled requests\n 5 5 7 \n"
    "Reading: 0 Writing: 1 Waiting: 0 \n";

TEST(StubStatusScan, CapturedPage) {
  const auto s =
      scanStubStatus(testing::readFile(std::string(CORVANEL_FIXTURES) + "/nginx/status.txt"));
  ASSERT_TRUE(s) << s.error().message;
  // The values follow StubStatus order: active, accepted, handled, requests, reading, writing,
  // waiting.
  EXPECT_EQ(*s, (StubStatus{1, 4, 4, 4, 0, 1, 0}));
}

TEST(StubStatusScan, Accepted) {
  struct Case {
    std::string name, body;
    StubStatus want;
  };
  const StubStatus usual{1, 5, 5, 7, 0, 1, 0};
  // The rows vary blanks, line ends and signs. A line end in the format also matches the end of
  // the body, so the page may stop right after its last figure. The blank before the first counter
  // is optional because it follows a line end, so "5 5 7" passes without it.
  const std::vector<Case> cases{
      {"as written", kPage, usual},
      {"crlf",
       "Active connections: 1 \r\nserver accepts handled requests\r\n 5 5 7 \r\n"
       "Reading: 0 Writing: 1 Waiting: 0 \r\n",
       usual},
      {"no final line end", kPage.substr(0, kPage.size() - 1), usual},
      {"no final blank and line end", kPage.substr(0, kPage.size() - 2), usual},
      {"no blanks before line ends",
       "Active connections: 1\nserver accepts handled requests\n5 5 7\n"
       "Reading: 0 Writing: 1 Waiting: 0\n",
       usual},
      {"wide blanks and tabs",
       "Active  connections:\t1   \nserver accepts handled requests\n \t 5  5\t7\n"
       "Reading:  0 Writing: 1 Waiting:   0",
       usual},
      {"text after the page", kPage + "extra line\n" + std::string(1 << 20, 'x'), usual},
      {"signs and the 64-bit limits",
       "Active connections: -1 \nserver accepts handled requests\n +9223372036854775807 "
       "-9223372036854775808 0 \nReading: 0 Writing: 1 Waiting: 0 \n",
       {-1, INT64_MAX, INT64_MIN, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    const auto s = scanStubStatus(c.body);
    // An assertion, not an expectation: dereferencing a failed result on the next line would be
    // undefined. A failure therefore ends the whole test, and the case name tells which row it
    // was.
    ASSERT_TRUE(s) << c.name << ": " << s.error().message;
    EXPECT_EQ(*s, c.want) << c.name;
  }
}

TEST(StubStatusScan, Refused) {
  struct Case {
    std::string name, body, error;
  };
  // Each truncated page stops at a chosen point. Cutting at " 5 7" leaves "requests\n 5", so the
  // scanner reads one counter and meets the end where it needs a blank. Cutting at the last "0 \n"
  // leaves "Waiting: ", so the end comes where a figure is due. With only "5 5 " on the counter
  // line the third figure meets the line end, which is not skipped as a blank, hence "expected
  // integer" and not an end of file.
  const std::vector<Case> cases{
      {"empty", "", "unexpected EOF"},
      {"html", "<html><body><h1>Welcome</h1></body></html>\n", "input does not match format"},
      {"no blank after the colon", "Active connections:1 \n",
       "expected space in input to match format"},
      {"truncated in the counters", kPage.substr(0, kPage.find(" 5 7")), "unexpected EOF"},
      {"truncated before the last figure", kPage.substr(0, kPage.find("0 \n", 70)),
       "unexpected EOF"},
      {"no Reading line", "Active connections: 1 \nserver accepts handled requests\n 5 5 7 \n",
       "unexpected EOF"},
      {"a counter missing", "Active connections: 1 \nserver accepts handled requests\n 5 5 \n",
       "expected integer"},
      {"two figures on the first line", "Active connections: 1 2\n",
       "newline in format does not match input"},
      {"lone carriage return", "Active connections: 1 \rserver accepts handled requests\n",
       "newline in format does not match input"},
      {"overflow",
       "Active connections: 1 \nserver accepts handled requests\n 99999999999999999999 5 7 \n",
       "integer overflow on token 99999999999999999999"},
      {"not a number", "Active connections: x \n", "expected integer"},
  };
  for (const Case& c : cases) {
    const auto s = scanStubStatus(c.body);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message, c.error) << c.name;
  }
}

// One pass's counter processing at a fixed clock (1,700,000,000) in a temporary home.
class NginxCounters : public ::testing::Test {
 protected:
  // Stored times in the cases are read against this value: 1699999000 is 1000 seconds earlier, a
  // usable age, so such a case is not skipped on account of its time.
  static constexpr std::int64_t kNow = 1'700'000'000;
  // The storage directory has to exist before store() writes into it. Draining the log here keeps
  // entries left by an earlier test out of the message checks.
  void SetUp() override {
    std::filesystem::create_directories(scoped_.s().localStoragePath);
    drainSendDataLog();
  }
  void TearDown() override { drainSendDataLog(); }
  std::string storagePath() const { return integrationStoragePath(nginxIntegrationStorageFile); }
  void store(const std::string& text) const { testing::writeFile(storagePath(), text); }
  std::string stored() const { return testing::readFile(storagePath()); }
  // The four gauges are fixed and all different (3, 1, 2, 4), so a figure that lands in the wrong
  // member shows up in the comparison.
  static std::string page(std::int64_t accepted, std::int64_t handled, std::int64_t requests) {
    return "Active connections: 3 \nserver accepts handled requests\n " + std::to_string(accepted) +
           " " + std::to_string(handled) + " " + std::to_string(requests) +
           " \nReading: 1 Writing: 2 Waiting: 4 \n";
  }
  // Takes strings so that a case can store an empty or malformed value. The same text is compared
  // with the file after a pass, so the key order and the final line end count too.
  static std::string storage(const std::string& time, const std::string& a, const std::string& h,
                             const std::string& r) {
    return "last_update_timestamp=" + time + "\naccepted=" + a + "\nhandled=" + h +
           "\nrequests=" + r + "\n";
  }
  // Reading empties the log, so a second call sees just what was logged since the first; the loops
  // rely on this to check one case at a time.
  static std::vector<std::string> messages() { return testing::drainLoggedMessages(1055u); }
  // The gauges stay zero although page() reports 3 active connections: a skipped pass must not
  // pass on the figures it did read.
  static Nginx skipped() {
    Nginx n;
    n.Skip = true;
    return n;
  }

  testing::ScopedSettings scoped_;
  testing::QuietRuntime quiet_;
  const CollectionContext ctx_ = testing::contextAt(kNow);
};

TEST_F(NginxCounters, RatesFromTheStoredBaseline) {
  struct Case {
    std::string name;
    std::int64_t accepted, handled, requests;  // read now; stored 100 each at kNow - 60
    std::int64_t wantAccepted, wantHandled, wantRequests;
  };
  // The rate is the growth over 60 seconds, cut towards zero: (700 - 100) / 60 is 10 and (400 -
  // 100) / 60 is 5. Counters below the baseline give 0 and not a negative rate, and such a pass is
  // still not marked as skipped.
  const std::vector<Case> cases{
      {"steady", 700, 400, 130, 10, 5, 0},  // 30 / 60 truncates to 0
      {"restart lowered the counters", 4, 4, 9, 0, 0, 0},
      {"unchanged", 100, 100, 100, 0, 0, 0},
      // The difference is taken in floating point, as the rates are.
      {"far apart", INT64_MAX, 160, 161,
       static_cast<std::int64_t>(static_cast<double>(INT64_MAX - 100) / 60), 1, 1},
  };
  for (const Case& c : cases) {
    // Written anew for every case, since the previous pass left its own counters and kNow here;
    // without this no time would have elapsed and the pass would be skipped.
    store(storage(std::to_string(kNow - 60), "100", "100", "100"));
    const auto [n, error] = parseStubStats(ctx_, page(c.accepted, c.handled, c.requests));
    EXPECT_FALSE(error) << c.name;
    Nginx want;
    want.Connections = {3, c.wantAccepted, c.wantHandled, 1, 2, 4};
    want.Requests = c.wantRequests;
    EXPECT_EQ(n, want) << c.name;
    EXPECT_THAT(messages(), IsEmpty()) << c.name;
    EXPECT_EQ(stored(), storage(std::to_string(kNow), std::to_string(c.accepted),
                                std::to_string(c.handled), std::to_string(c.requests)))
        << c.name;
  }
}

TEST_F(NginxCounters, UnusableBaselineIsReplacedAndSkipped) {
  const std::string skipMsg = "Skipping nginx sequence to prevent false incidents";
  const std::string conv = "Unable to convert nginx storage param to int: ";
  struct Case {
    std::string name, storage;
    std::vector<std::string> messages;
  };
  // A time equal to kNow gives no interval to divide by, and kNow + 30 gives a negative one. Where
  // several values are malformed, each gets its own message in file order before the closing
  // "nginx conversion error": "1x" and " 2" make two, while the valid "1" between them makes none.
  const std::vector<Case> cases{
      {"after setup", storage("0", "0", "0", "0"), {skipMsg}},
      {"a value empty", storage("1699999000", "", "0", "0"), {skipMsg}},
      {"a key absent", "last_update_timestamp=1699999000\naccepted=1\n", {skipMsg}},
      {"time written 00", storage("00", "1", "1", "1"), {"nginx diff error"}},
      {"same second", storage(std::to_string(kNow), "1", "1", "1"), {skipMsg}},
      {"clock set back", storage(std::to_string(kNow + 30), "1", "1", "1"), {skipMsg}},
      {"counters not integers",
       storage("1699999000", "1x", "1", " 2"),
       {conv + "parsing \"1x\": invalid syntax", conv + "parsing \" 2\": invalid syntax",
        "nginx conversion error"}},
      {"time not an integer",
       storage("yesterday", "1", "1", "1"),
       {conv + "parsing \"yesterday\": invalid syntax", "nginx conversion error"}},
  };
  for (const Case& c : cases) {
    store(c.storage);
    const auto [n, error] = parseStubStats(ctx_, page(50, 50, 80));
    // An unusable baseline is logged and skipped, but it is not an error of the call; only a
    // missing file or a bad page is, as the next test shows.
    EXPECT_FALSE(error) << c.name;
    EXPECT_EQ(n, skipped()) << c.name;
    EXPECT_EQ(messages(), c.messages) << c.name;
    // The next pass measures from this one.
    EXPECT_EQ(stored(), storage(std::to_string(kNow), "50", "50", "80")) << c.name;
  }
}

TEST_F(NginxCounters, MissingStorageOrBadPageSkipsSilently) {
  // Missing: recreated with the initial values; this pass has no baseline at all.
  auto [n, error] = parseStubStats(ctx_, page(1, 1, 1));
  EXPECT_EQ(n, skipped());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "unable to parse nginx storage file");
  // These zeros are the "after setup" baseline of the previous test, so the pass after this one is
  // skipped as well, and rates return with the one after that.
  EXPECT_EQ(stored(), storage("0", "0", "0", "0"));

  const std::string before = storage("1699999000", "1", "1", "1");
  store(before);
  std::tie(n, error) = parseStubStats(ctx_, "<html>hello</html>");
  EXPECT_EQ(n, skipped());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "failed to scan nginx status: input does not match format");
  // A page that fails to scan leaves the baseline alone, so the next good page is measured from
  // the last good one.
  EXPECT_EQ(stored(), before);
  // Covers both calls: parseStubStats hands these failures back in its error and leaves logging to
  // the caller.
  EXPECT_THAT(messages(), IsEmpty());
}

// A page on 127.0.0.1 at /nginx_status.
class NginxPage : public NginxCounters {
 protected:
  std::string url() const { return page_.url(); }

  testing::StatusPage page_{"/nginx_status"};
};

// The published failure text stays first; what follows it says which failure it was.
TEST_F(NginxPage, TestSaysWhyThePageWasNotUsable) {
  // Taking a port and then closing the listener gives a port that refuses connections. The number
  // is read before the close.
  testing::SilentListener closed;
  const std::string closedPort = std::to_string(closed.port());
  closed.close();
  // Has to stay open until the loop ends; if it were closed, the case would be refused instead of
  // timing out.
  testing::SilentListener silent;
  const std::string silentPort = std::to_string(silent.port());
  struct Case {
    std::string name, url;
    int code;
    std::string body;
    bool full;
    std::string want;
  };
  const std::string hostPort = "127.0.0.1:" + std::to_string(page_.port());
  // The first four rows never reach the page server, so their 200 and kPage play no part in the
  // result. In the 404 row the line break inside the quoted body becomes one blank and the
  // trailing one is dropped.
  const std::vector<Case> cases{
      {"refused", "http://127.0.0.1:" + closedPort + "/", 200, kPage, false,
       "could not fetch nginx status error: connection to 127.0.0.1:" + closedPort + " refused"},
      {"silent server", "http://127.0.0.1:" + silentPort + "/", 200, kPage, false,
       "could not fetch nginx status error: timed out after 10 s waiting for the answer from "
       "127.0.0.1:" +
           silentPort},
      {"no scheme", hostPort + "/nginx_status", 200, kPage, false,
       "could not fetch nginx status error: no scheme: the URL must start with http:// or "
       "https://"},
      {"ftp", "ftp://" + hostPort + "/nginx_status", 200, kPage, false,
       "could not fetch nginx status error: unsupported protocol scheme \"ftp\""},
      {"not found", url(), 404, "<html>\r\n<head><title>404 Not Found</title></head>\n", false,
       "could not fetch nginx status 404 Not Found: the page says \"<html> <head><title>404 Not "
       "Found</title></head>\""},
      {"empty error page", url(), 503, "", true,
       "could not fetch nginx status 503 Service Unavailable: an empty body"},
      {"another page", url(), 200, "hello\n", true,
       "nginx status structure test failed: answered 200, but the page is not a stub status page: "
       "6 bytes of text/plain"},
  };
  for (const Case& c : cases) {
    page_.answer(c.code, c.body);
    EXPECT_EQ(testNginxConnection(ctx_, {c.url}, c.full), (TestOutcome{false, c.want})) << c.name;
  }
}

// A page that answers 200 but is no stub status page is a failure entry, not a silent skip; an
// unusable storage file stays unreported (it is recreated after every start).
TEST_F(NginxPage, CollectorReportsAPageThatIsNotAStubStatusPage) {
  // A usable baseline, so the skip below can only come from the page.
  store(storage("1699999000", "1", "1", "1"));
  page_.answer(200, "hello\n");
  EXPECT_EQ(getNginxStatistics(ctx_, {url()}), skipped());
  EXPECT_THAT(messages(),
              ElementsAre("answered 200, but the page is not a stub status page: 6 bytes of "
                          "text/plain"));

  // Now the page is good and the baseline is gone, which turns the cause round: the record is
  // skipped again, but nothing is logged.
  std::filesystem::remove(storagePath());
  page_.answer(200, kPage);
  EXPECT_EQ(getNginxStatistics(ctx_, {url()}), skipped());
  EXPECT_THAT(messages(), IsEmpty());
}

}  // namespace
}  // namespace corvanel
