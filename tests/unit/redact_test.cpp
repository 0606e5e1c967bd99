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
      // Whatever the password holds, the userinfo runs to the last "@" before a host.
      {"http://u:a?b@h/x", "http://u:***@h/x"},
      {"http://u:a/b@h/x", "http://u:***@h/x"},
      {"http://u:a#b@h/x", "http://u:***@h/x"},
      {"http://u:a b@h/x is down", "http://u:***@h/x is down"},
      {R"(Get "http://u:a"b@h/x": refused)", R"(Get "http://u:***@h/x": refused)"},
      {"<http://u:a<b>c@[::1]:8080/x>", "<http://u:***@[::1]:8080/x>"},
      {"http://u:/?# \"<>@h\nnext line a@b", "http://u:***@h\nnext line a@b"},
      {"http://u:a b@h1 https://v:c/d@h2/", "http://u:***@h1 https://v:***@h2/"},
      {"http://u:@ @h", "http://u:***@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUrlCredentials(c.in), c.want) << c.in;
}

TEST(RedactBody, LongAnswersAreCutWithTheirLength) {
  EXPECT_EQ(shownBody(R"({"password":"p","uid":"u"})"), R"({"password":"***","uid":"u"})");
  EXPECT_EQ(shownBody("see http://u:p w@h/"), "see http://u:***@h/");
  const std::string body = R"({"password":"s3cret",)" + std::string(200000, 'x') + "}";
  const std::string shown = shownBody(body);
  EXPECT_EQ(shown, R"({"password":"***",)" + std::string(kShownBodyBytes - 18, 'x') +
                       "\u2026 (200022 bytes)");
  // Cut before a character, not inside one.
  const std::string wide = std::string(kShownBodyBytes - 1, 'a') + "\u00e9" + std::string(50, 'b');
  EXPECT_EQ(shownBody(wide), std::string(kShownBodyBytes - 1, 'a') + "\u2026 (251 bytes)");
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

// Realistic command lines of other programs: what is masked and what must stay.
TEST(ScrubCommandLine, SecretArgumentValuesAreMasked) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      // Secret options, attached and as the next argument.
      {"/usr/bin/app --password=hunter2 --port 8080",
       "/usr/bin/app --password=******** --port 8080"},
      {"app --password hunter2 -v", "app --password ******** -v"},
      {"app --token=abc --api-key k1 --db-password=x",
       "app --token=******** --api-key ******** --db-password=********"},
      {"java -Dspring.datasource.password=s3 -Xmx1g -jar a.jar",
       "java -Dspring.datasource.password=******** -Xmx1g -jar a.jar"},
      {"app -password pw1 --clientSecret=cs --AWS_SECRET_ACCESS_KEY=k",
       "app -password ******** --clientSecret=******** --AWS_SECRET_ACCESS_KEY=********"},
      {"redis-server *:6379 --requirepass rp1", "redis-server *:6379 --requirepass ********"},
      {"env MYSQL_PWD=pw2 apikey=a2 access_key=a3 secret=a4 passwd=a5",
       "env MYSQL_PWD=******** apikey=******** access_key=******** secret=******** "
       "passwd=********"},
      // Query strings and URLs.
      {"curl https://h/x?a=1&token=t1&b=2#f", "curl https://h/x?a=1&token=********&b=2#f"},
      {"worker --dsn=postgres://app:pg%40pw@db:5432/main?sslmode=require",
       "worker --dsn=postgres://app:********@db:5432/main?sslmode=require"},
      {"rsync rsync://u:p@ss@h/mod /tmp", "rsync rsync://u:********@h/mod /tmp"},
      {"git clone https://user@h/r.git", "git clone https://user@h/r.git"},
      // MySQL-family clients take "-p" attached; elsewhere "-p" is something else.
      {"mysqldump -uroot -pMyPw db", "mysqldump -uroot -p******** db"},
      {"/usr/bin/mariadb -h 127.0.0.1 -p -e select", "/usr/bin/mariadb -h 127.0.0.1 -p -e select"},
      {"redis-cli -h h -a rpw ping", "redis-cli -h h -a ******** ping"},
      {"python -m http.server -p 8080", "python -m http.server -p 8080"},
      {"docker run -v /var/lib/mysql:/var/lib/mysql -p3306:3306 img",
       "docker run -v /var/lib/mysql:/var/lib/mysql -p3306:3306 img"},
      {"ssh -p2222 host", "ssh -p2222 host"},
      {"sshpass -p sp1 ssh -p 2222 host", "sshpass -p ******** ssh -p 2222 host"},
      {"sshpass -psp2 scp -P 22 a h:b", "sshpass -p******** scp -P 22 a h:b"},
      // curl's user and request headers.
      {"curl -u admin:cpw -H X-Api-Key: k9 https://h",
       "curl -u admin:******** -H X-Api-Key: ******** https://h"},
      {"curl -uadmin:cpw2 -H Authorization: Bearer ey.J9 https://h",
       "curl -uadmin:******** -H Authorization: Bearer ******** https://h"},
      {"curl -u admin -H Accept: text/plain https://h",
       "curl -u admin -H Accept: text/plain https://h"},
      // Left alone: files naming a secret, switches, paths, other options.
      {"app --passwords-file=/etc/x --password-file /etc/y --token-file=/z",
       "app --passwords-file=/etc/x --password-file /etc/y --token-file=/z"},
      {"psql --no-password -h db", "psql --no-password -h db"},
      {"cache --dir /var/lib/token-cache --port 6379",
       "cache --dir /var/lib/token-cache --port 6379"},
      {"mysql --password -h db", "mysql --password -h db"},  // asks; "-h" is no password
      {"app --password=", "app --password="},
      {"app --password", "app --password"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubCommandLine(c.in), c.want) << c.in;
}

TEST(ScrubCommandLine, ArgumentsFromTheKernelKeepTheirBounds) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  } cases[] = {
      // A password holding blanks is one argument: masked whole.
      {"app\0--password\0two words\0-v\0"s, "app\0--password\0********\0-v\0"s},
      {"app\0--password=two words\0-v"s, "app\0--password=********\0-v"s},
      {"mysql\0-ptwo words\0db"s, "mysql\0-p********\0db"s},
      // A shell line is one argument: only the word is masked, and the client is found in it.
      {"/bin/sh\0-c\0mysqldump -uroot -pS1 db | gzip > /b/db.gz\0"s,
       "/bin/sh\0-c\0mysqldump -uroot -p******** db | gzip > /b/db.gz\0"s},
      {"sh\0-c\0cd /x && mysql -pS2 -e 'select 1'"s,
       "sh\0-c\0cd /x && mysql -p******** -e 'select 1'"s},
      {"sh\0-c\0app --token T3 --port 1"s, "sh\0-c\0app --token ******** --port 1"s},
      // Quoted values inside a shell line are masked to the closing quote.
      {"sh\0-c\0app --password='a b' --token \"c d\" -v"s,
       "sh\0-c\0app --password=******** --token ******** -v"s},
      {"sh\0-c\0mysql -p'e f' db"s, "sh\0-c\0mysql -p******** db"s},
      {"curl\0-H\0Authorization: Basic YWI6Y2Q=\0-H\0Accept: a/b\0https://h"s,
       "curl\0-H\0Authorization: Basic ********\0-H\0Accept: a/b\0https://h"s},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubCommandLine(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvanel
