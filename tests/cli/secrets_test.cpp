// Where secrets end up: every integration that takes a password is configured with its own
// distinctive one, beside a registered server's password, and every command that reads them
// runs, the daemon too. None may appear, as given or in the encoded forms a request carries, in a
// child's command line, the output, the log file or anything posted. A program of the host with
// secrets among its arguments shows them only masked in every process list and report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_service/fake_service.h"
#include "support/cmdline_watch.h"
#include "support/couchdb_standin.h"
#include "support/polling.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RunResult;

constexpr char kServerPassword[] = "Srv-Pw-5b1c9e";
constexpr char kMysqlPassword[] = "My-Pw-71c2aa";
constexpr char kPostgresPassword[] = "Pg-Pw-2ad9bb";
constexpr char kMongoPassword[] = "Mongo-Pw-88e1cc";
constexpr char kRedisPassword[] = "Redis-Pw-3f0add";
constexpr char kKeydbPassword[] = "Keydb-Pw-9c44ee";
constexpr char kCouchUser[] = "couchadmin";
constexpr char kCouchPassword[] = "Couch-Pw-4d7eff";
constexpr char kRabbitUser[] = "rabbituser";
constexpr char kRabbitPassword[] = "Rabbit-Pw-0be311";
constexpr char kStatusUser[] = "statususer";
// The status pages take their credentials in the URI.
constexpr char kNginxPassword[] = "Nginx-Pw-61aa22";
constexpr char kApachePassword[] = "Apache-Pw-93bc33";
constexpr char kFpmPassword[] = "Fpm-Pw-12de44";
constexpr char kHaproxyPassword[] = "Haproxy-Pw-7f0e55";
// In another program's arguments on the host.
constexpr char kProgramPassword[] = "Prog-Pw-c0ffee66";
constexpr char kProgramToken[] = "Prog-Tok-bead77";

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

class Secrets : public ::testing::Test {
 protected:
  // The daemon is reparented here, so the test can reap it.
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    ASSERT_TRUE(couch_.listening());
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(home_.path() / "integrations");
    // The clients the pass runs: alive long enough for the watch to read their arguments.
    const std::string info = std::string(CORVANEL_FIXTURES) + "/redis/info.txt";
    program("redis-cli", "sleep 0.3\ncat " + info + "\n");
    program("keydb-cli", "sleep 0.3\ncat " + info + "\n");
    program("mongosh", "sleep 0.3\necho '{}'\n");

    testing::writeFile(home_.file("corvanel_remote_local.conf"),
                       "uid=u-7\npassword=" + std::string(kServerPassword) +
                           "\nnode_url=" + svc_.nodeBase() + "\n");
    // Nothing listens on port 9; the fake service answers the status pages with 404.
    const std::string status = "http://" + std::string(kStatusUser) + ":";
    const std::string at = "@" + svc_.hostPort();
    conf("mysql", "host=127.0.0.1\nport=9\nuser=root\npassword=" + std::string(kMysqlPassword));
    conf("postgresql", "host=127.0.0.1\nport=9\nuser=postgres\npassword=" +
                           std::string(kPostgresPassword) + "\nsslmode=disable");
    conf("mongo", "cli=mongosh\nhost=127.0.0.1\nport=9\nuser=admin\npassword=" +
                      std::string(kMongoPassword));
    conf("redis", "password=" + std::string(kRedisPassword) + "\nport=9\ndocker=n\ncontainer=");
    conf("keydb", "password=" + std::string(kKeydbPassword) + "\nport=9\ndocker=n\ncontainer=");
    conf("couchdb",
         "uri=" + couch_.base() + "\nusername=" + kCouchUser + "\npassword=" + kCouchPassword);
    conf("rabbitmq", "uri=http://" + svc_.hostPort() + "\nusername=" + kRabbitUser +
                         "\npassword=" + kRabbitPassword);
    conf("nginx", "uri=" + status + kNginxPassword + at + "/nginx_status");
    conf("apache", "uri=" + status + kApachePassword + "@127.0.0.1:9/server-status?auto");
    conf("fpm", "uri=" + status + kFpmPassword + at + "/fpm-status");
    conf("haproxy", "uri=" + status + kHaproxyPassword + at + "/stats;csv");
  }

  void TearDown() override {
    if (holder_ > 0) {
      ::kill(-holder_, SIGKILL);  // the shell and its sleep
      ::waitpid(holder_, nullptr, 0);
    }
  }

  std::filesystem::path bin() const { return home_.path() / "bin"; }
  void program(const std::string& name, const std::string& body) const {
    testing::writeFile(bin() / name, "#!/bin/sh\n" + body);
    ::chmod((bin() / name).c_str(), 0755);
  }
  void conf(const std::string& name, const std::string& text) const {
    testing::writeFile(home_.path() / "integrations" / (name + "_integration.conf"), text + "\n");
  }

  RunResult run(std::vector<std::string> args,
                const std::optional<std::string>& in = std::nullopt) const {
    args.insert(args.begin(), CORVANEL_BINARY);
    return testing::runProgram(args,
                               {{"PATH", bin().string() + ":/usr/bin:/bin"},
                                {"corvanel_app_env", "localRemote"},
                                {"CORVANEL_DEV_HOME", home_.path().string()},
                                {"CORVANEL_DEV_CORE_HOST", svc_.hostPort()}},
                               in);
  }

  // Starts a program whose arguments carry secrets (and "corvanel", so `debug`'s process
  // search lists it); it sleeps until the test ends.
  void startSecretHolder() {
    // Made before the fork: the child of a process with threads may only make async-signal-safe
    // calls, and an allocation there can wait for ever on a lock another thread held at the fork
    // (seen under the sanitizers' allocator).
    const std::string password = std::string("--password=") + kProgramPassword;
    holder_ = ::fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
      // Its own process group, so the teardown ends the sleep too: a sleep left behind would
      // hold the test's output open for its full minute.
      ::setpgid(0, 0);
      ::execl("/bin/sh", "/bin/sh", "-c", "sleep 60; :", "corvanel-secret-holder", password.c_str(),
              "--api-key", kProgramToken, "--port", "8080", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the child has exec'd, its command line is still ours.
    for (int i = 0; i < 1000; ++i) {
      if (testing::readFile("/proc/" + std::to_string(holder_) + "/cmdline").find(kProgramToken) !=
          std::string::npos) {
        return;
      }
      ::usleep(10000);
    }
    FAIL() << "the secret holder did not start";
  }

  // The forms a leak could take: each secret as given, the base64 of each basic-auth
  // "user:password" and of each secret alone.
  static std::vector<std::string> leakForms(bool withProgramSecrets) {
    std::vector<std::string> plain = {kServerPassword, kMysqlPassword,  kPostgresPassword,
                                      kMongoPassword,  kRedisPassword,  kKeydbPassword,
                                      kCouchPassword,  kRabbitPassword, kNginxPassword,
                                      kApachePassword, kFpmPassword,    kHaproxyPassword};
    if (withProgramSecrets) {
      plain.push_back(kProgramPassword);
      plain.push_back(kProgramToken);
    }
    std::vector<std::string> forms = plain;
    for (const auto& p : plain) forms.push_back(base64(p));
    forms.push_back(base64(std::string(kCouchUser) + ":" + kCouchPassword));
    forms.push_back(base64(std::string(kRabbitUser) + ":" + kRabbitPassword));
    for (const char* p : {kNginxPassword, kApachePassword, kFpmPassword, kHaproxyPassword}) {
      forms.push_back(base64(std::string(kStatusUser) + ":" + p));
    }
    return forms;
  }

  static void expectClean(const std::string& where, const std::string& text) {
    for (const auto& form : leakForms(true)) {
      EXPECT_EQ(text.find(form), std::string::npos) << where << " holds " << form;
    }
  }

  testing::TempDir home_;
  fake::FakeService svc_;
  testing::CouchdbStandIn couch_{{.user = kCouchUser, .password = kCouchPassword}};
  pid_t holder_ = -1;
};

TEST_F(Secrets, NoCommandLetsASecretOut) {
  startSecretHolder();
  // The holder's own arguments are on a command line on purpose; the agent's children must
  // carry none.
  testing::CommandLineWatch watch(leakForms(false));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> in;
    std::string shows;  // in the output: the command did reach the secrets
  };
  const std::vector<Case> cases = {
      {"test", {"test"}, std::nullopt, "Server data sent"},
      {"collect", {"collect", "--pretty"}, std::nullopt, "\"integrations_status\""},
      {"debug", {"debug"}, std::nullopt, "corvanel.conf:\nuid=u-7\npassword=***"},
      {"diagnosis", {"diagnosis"}, std::nullopt, "Send data ........................ [OK]"},
      // A verbose foreground agent posts its first pass at once.
      {"start -v", {"start", "-v"}, std::nullopt, "statususer:***@127.0.0.1:9"},
      // Setting up an integration verbosely, with the passwords typed in.
      {"integrate -v mysql",
       {"integrate", "-v"},
       "1\n127.0.0.1\n9\nroot\n" + std::string(kMysqlPassword) + "\n",
       "could not open mysql connection"},
      {"integrate -v rabbitmq",
       {"integrate", "-v"},
       "15\nhttp://" + svc_.hostPort() + "\n" + kRabbitUser + "\n" + kRabbitPassword + "\n",
       "could not fetch rabbitmq stats"},
      {"integrate -v couchdb",
       {"integrate", "-v"},
       "16\n" + couch_.base() + "\n" + kCouchUser + "\n" + kCouchPassword + "\n",
       "connection established"},
      {"integrate -v postgresql",
       {"integrate", "-v"},
       "12\n127.0.0.1\n9\npostgres\n" + std::string(kPostgresPassword) + "\n1\n",
       "could not open postgresql connection"},
      {"integrate -v mongo",
       {"integrate", "-v"},
       "10\n127.0.0.1\n9\nadmin\n" + std::string(kMongoPassword) + "\n",
       "{Cli:mongosh Host:127.0.0.1 Port:9 User:admin}"},
      {"integrate -v nginx",
       {"integrate", "-v"},
       "2\nhttp://" + std::string(kStatusUser) + ":" + kNginxPassword + "@" + svc_.hostPort() +
           "/nginx_status\n",
       "could not fetch nginx status"},
      {"integrate -v redis",
       {"integrate", "-v"},
       "6\n" + std::string(kRedisPassword) + "\n9\nn\n",
       "{Port:9 Docker:n Container:}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r;
    if (c.args[0] == "start") {
      std::vector<std::string> args = {"/usr/bin/timeout", "5", CORVANEL_BINARY};
      args.insert(args.end(), c.args.begin(), c.args.end());
      r = testing::runProgram(args, {{"PATH", bin().string() + ":/usr/bin:/bin"},
                                     {"corvanel_app_env", "localRemote"},
                                     {"CORVANEL_DEV_HOME", home_.path().string()},
                                     {"CORVANEL_DEV_CORE_HOST", svc_.hostPort()}});
    } else {
      r = run(c.args, c.in);
    }
    EXPECT_THAT(r.out + r.err, HasSubstr(c.shows));
    expectClean(c.name + " standard output", r.out);
    expectClean(c.name + " standard error", r.err);
  }
  watch.stop();
  EXPECT_THAT(watch.leaks(), IsEmpty());
  // The watch did see the clients the passes ran.
  EXPECT_TRUE(watch.saw("redis-cli"));
  EXPECT_TRUE(watch.saw("keydb-cli"));
  EXPECT_TRUE(watch.saw("mongosh"));

  // The daemon writes its lines to the log file; it ends on SIGTERM once its first post is
  // logged. Waiting on the log, not on the service's count: the service counts a post before
  // the agent has its answer, and a SIGTERM in between ends the post unlogged.
  ASSERT_EQ(run({"start", "-d", "-v"}).exitCode, 0);
  const pid_t daemon =
      static_cast<pid_t>(std::stol("0" + testing::readFile(home_.file("corvanel.pid"))));
  ASSERT_GT(daemon, 0);
  testing::eventually([&] {
    return testing::readFile(home_.file("corvanel.log")).find("Server data sent") !=
           std::string::npos;
  });
  ::kill(daemon, SIGTERM);
  for (int i = 0; i < 100 && ::waitpid(daemon, nullptr, WNOHANG) != daemon; ++i) ::usleep(100000);
  if (::kill(daemon, 0) == 0) ::kill(daemon, SIGKILL);
  const std::string log = testing::readFile(home_.file("corvanel.log"));
  EXPECT_THAT(log, HasSubstr("Server data sent"));  // a pass ran and was logged
  expectClean("the log file", log);

  const auto requests = svc_.requests();
  EXPECT_GE(svc_.countTo(fake::Endpoint::Statistics), 4u);  // test, debug, start, daemon
  for (const auto& req : requests) expectClean("a request to " + req.target, req.body);
  // The CouchDB pass did authenticate: the stand-in saw the right credentials.
  EXPECT_GT(couch_.servedRequests("couchdb@127.0.0.1"), 0);
}

TEST_F(Secrets, OtherProgramsArgumentsAreScrubbedInEveryProcessList) {
  startSecretHolder();
  const std::string masked = "--password=******** --api-key ******** --port 8080";

  const RunResult collect = run({"collect"});
  ASSERT_EQ(collect.exitCode, 0) << collect.err;
  EXPECT_THAT(collect.out, HasSubstr("corvanel-secret-holder " + masked));
  expectClean("collect", collect.out);

  const RunResult debug = run({"debug"});
  EXPECT_THAT(debug.out, HasSubstr("corvanel-secret-holder " + masked));
  expectClean("debug", debug.out + debug.err);

  ASSERT_EQ(run({"test"}).exitCode, 0);
  const auto posts = svc_.requestsTo(fake::Endpoint::Statistics);
  ASSERT_FALSE(posts.empty());
  EXPECT_THAT(posts.back().body, HasSubstr("corvanel-secret-holder " + masked));
  for (const auto& p : posts) expectClean("a post", p.body);
}

}  // namespace
}  // namespace corvanel
