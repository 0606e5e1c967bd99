// Redaction of URL passwords, JSON password members and password lines of config files.
#include "base/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace corvanel {
namespace {

TEST(RedactUrl, PasswordsInUserinfoAreMasked) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"http://u:p@h/x", "http://u:***@h/x"},
      {"Get \"https://admin:hunter2@127.0.0.1:8080/status\": refused",
       "Get \"https://admin:***@127.0.0.1:8080/status\": refused"},
      {"mongodb://a:b@h1 and redis://:onlypass@h2", "mongodb://a:***@h1 and redis://:***@h2"},
      {"http://u:p@ss@w0rd@h/", "http://u:***@h/"},              // the last "@" closes the userinfo
      {"http://user@h/x", "http://user@h/x"},                    // no password: unchanged
      {"http://h/path?mail=a@b:c", "http://h/path?mail=a@b:c"},  // "@" only after the host
      {"http://h:8080/x", "http://h:8080/x"},
      {"no url here", "no url here"},
      {"http://u:***@h/", "http://u:***@h/"},
      {"://u:p@h", "://u:***@h"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUrlCredentials(c.in), c.want) << c.in;
}

TEST(RedactJson, PasswordMemberValuesAreMasked) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {R"({"uid":"u1","password":"s3cr\"et"})", R"({"uid":"u1","password":"***"})"},
      {R"({"PassWord" : "x", "Password":12345})", R"({"PassWord" : "***", "Password":"***"})"},
      {R"({"password":{"a":"}","b":[1]},"n":1})", R"({"password":"***","n":1})"},
      {R"({"password":null})", R"({"password":"***"})"},
      {R"({"uid":"u","password":"trunc)", R"({"uid":"u","password":"***")"},  // cut answer
      {R"(error: {"password": "x"} at line 1)", R"(error: {"password": "***"} at line 1)"},
      // JSON inside a JSON string.
      {R"({"data":"{\"password\":\"in\\\"ner\",\"k\":1}"})",
       R"({"data":"{\"password\":\"***\",\"k\":1}"})"},
      // Not a member named password: left alone.
      {R"({"new_password":"x","note":"password"})", R"({"new_password":"x","note":"password"})"},
      {R"({"password_hint":"x"})", R"({"password_hint":"x"})"},
      {"password: plain", "password: plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactJsonPasswords(c.in), c.want) << c.in;
}

TEST(RedactConfig, LinesTheReaderMapsToPasswordAreMasked) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"password=abc", "password=***"},
      {"PASSWORD=abc", "PASSWORD=***"},
      {"Password = a=b#c", "Password =***"},
      {"  password\t=x", "  password\t=***"},
      {"# password=old", "# password=***"},
      {"_password=x", "_password=***"},
      {"pass-word=x", "pass-word=x"},  // the reader makes it PassWord
      {"passwords=x", "passwords=x"},
      {"uid=abc", "uid=abc"},
      {"password", "password"},
      {"user=password=x", "user=password=x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maskConfigLine(c.in), c.want) << c.in;
    EXPECT_EQ(isPasswordKeyLine(c.in), c.want != c.in) << c.in;
  }
}

}  // namespace
}  // namespace corvanel
