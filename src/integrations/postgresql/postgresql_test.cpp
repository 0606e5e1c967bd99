// The PostgreSQL integration's pure pieces: the connection settings handed to the client library,
// the value texts of result rows and the rate texts. The database work itself is tested against
// a real server in postgresql_server_test.cpp.
#include "integrations/postgresql/postgresql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/send_data_log.h"

namespace corvanel {
namespace {

std::string joined(const ConnectionParams& p) {
  std::string out;
  for (const auto& [k, v] : p) out += k + "=[" + v + "] ";
  return out;
}

TEST(PostgresqlConnectionParams, EveryValueStaysInItsOwnSetting) {
  struct Case {
    PostgresqlConfig config;
    std::string expected;
  };
  const std::string tail = "dbname=[postgres] ";
  const std::string limits = "connect_timeout=[10] application_name=[corvanel] ";
  const std::vector<Case> cases{
      {{"db.local", "5432", "mon", "pw", "require"},
       "host=[db.local] port=[5432] user=[mon] password=[pw] " + tail + "sslmode=[require] " +
           limits},
      // Characters that would change host, database or mode inside a URL are only values here.
      {{"10.0.0.1/x?sslmode=disable", "5432", "a@b:c", "p@:/?#& 'q\"", "disable"},
       "host=[10.0.0.1/x?sslmode=disable] port=[5432] user=[a@b:c] password=[p@:/?#& 'q\"] " +
           tail + "sslmode=[disable] " + limits},
      // No host means this host over TCP; no port the library's default.
      {{"", "", "mon", "", "disable"},
       "host=[localhost] user=[mon] password=[] " + tail + "sslmode=[disable] " + limits},
      // Hand-written stricter modes pass unchanged; none given leaves the library's default.
      {{"h", "1", "u", "p", "verify-full"},
       "host=[h] port=[1] user=[u] password=[p] " + tail + "sslmode=[verify-full] " + limits},
      {{"h", "1", "u", "p", ""}, "host=[h] port=[1] user=[u] password=[p] " + tail + limits},
  };
  for (const Case& c : cases) {
    const auto p = postgresqlConnectionParams(c.config);
    ASSERT_TRUE(p) << c.expected;
    EXPECT_EQ(joined(*p), c.expected);
  }
}

TEST(PostgresqlConnectionParams, PortMustBeAllDigits) {
  for (const std::string port : {"54o2", "-1", "5432 ", "+5432", "0x10"}) {
    const auto p = postgresqlConnectionParams({"h", port, "u", "p", "disable"});
    ASSERT_FALSE(p) << port;
    EXPECT_EQ(p.error().message, "invalid port number: \"" + port + "\"");
  }
}

TEST(PostgresqlValueText, KeptAsReturnedExceptFloatsBooleansAndTimes) {
  struct Case {
    std::string text;
    unsigned oid;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"99.5000000000000000", 1700, "99.5000000000000000"},  // numeric as returned
      {"12345678901234567890", 1700, "12345678901234567890"},
      {"42", 20, "42"},
      {"1e+21", 701, "1000000000000000000000"},  // float8: shortest, never exponent
      {"0.1", 701, "0.1"},
      {"1.5E-7", 700, "0.00000015"},
      {"NaN", 701, "0"},  // not a finite number: a record never carries it
      {"t", 16, ""},
      {"2026-01-02 03:04:05", 1114, ""},
      {"MixedCase Text", 25, "mixedcase text"},
  };
  for (const Case& c : cases) EXPECT_EQ(postgresqlValueText(c.text, c.oid), c.expected) << c.text;
}

TEST(PostgresqlRates, TwoDecimalsOrZero) {
  struct Case {
    std::int64_t last, current;
    double seconds;
    std::string expected;
  };
  const std::vector<Case> cases{
      {100, 160, 60, "1.00"}, {100, 101, 3, "0.33"},
      {100, 102, 3, "0.67"},  {100, 100, 60, "0"},
      {100, 40, 60, "0"},  // fell: a reset or restart
      {-5, 0, 2, "2.50"},     {0, 9223372036854775807, 1, "9223372036854775808.00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(postgresqlRateText(c.last, c.current, c.seconds), c.expected)
        << c.last << " " << c.current;
  }
}

TEST(PostgresqlRates, ConversionFailuresAreReportedWithTheirText) {
  (void)drainSendDataLog();
  EXPECT_FALSE(convertLastAndNewValueToInt("12", "15").failed);
  const CounterPair bad = convertLastAndNewValueToInt("12x", "1.5");
  EXPECT_TRUE(bad.failed);
  const auto log = drainSendDataLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], (SendDataLog{1075,
                                 "Unable to convert postgresql storage param to int: parsing "
                                 "\"12x\": invalid syntax"}));
  EXPECT_EQ(log[1], (SendDataLog{1075,
                                 "Unable to convert postgresql param to int: parsing "
                                 "\"1.5\": invalid syntax"}));
}

}  // namespace
}  // namespace corvanel
