// The Docker collector against a client that answers with captured output (and checks the
// literal format argument), against broken output, once against a stand-in client script run as
// a real child, and against the real client with no engine behind it.
#include "integrations/docker/docker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/console.h"
#include "base/exec.h"
#include "base/send_data_log.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The captured answers of the four commands, in a temporary directory: <file>.txt is what the
// command prints, <file>.exit its exit status when present. The client keeps its calls, refuses
// any format argument but the literal one (exit 99) and any other command (exit 98).
class DockerFake : public ::testing::Test {
 protected:
  // Each test works on its own copy of the fixtures, so it may overwrite an answer or add an exit
  // file without changing what later tests read.
  void SetUp() override {
    std::filesystem::copy(std::string(CORVANEL_FIXTURES) + "/docker", dir_.path());
    // Just the name `docker` is found, whether or not the machine running the tests has a client
    // installed.
    ctx_.findCommand = testing::commandsWhere([](std::string_view n) { return n == "docker"; });
    // The lambda keeps `this`, which is sound because `ctx_` belongs to the same fixture object.
    // The options are ignored, so no deadline applies to these in-memory answers.
    ctx_.runCommand = [this](std::string_view program, const std::vector<std::string>& args,
                             const ExecOptions&) { return answer(program, args); };
    // The sink swallows console lines, and the drain throws away failures left by an earlier test;
    // without it the exact log counts below could be off.
    setLogSink([](std::string_view) {});
    drainSendDataLog();
  }
  void TearDown() override {
    setLogSink(nullptr);
    drainSendDataLog();
  }

  // The checks run from the outside in: program, format argument, command, exit status, text. A
  // `docker` call is recorded before it can be refused, so `calls()` lists refused runs too.
  Result<std::string> answer(std::string_view program, const std::vector<std::string>& args) {
    if (program != "docker") return fail("exec: not started");
    std::string line, command;
    // `line` joins all the arguments, `command` all but the last. For {"system", "df", "-v",
    // "--format=..."} the command is "system df -v". Writing `i + 1 < size` avoids the unsigned
    // wrap that `size - 1` would give on an empty list.
    for (std::size_t i = 0; i < args.size(); ++i) {
      line += (i > 0 ? " " : "") + args[i];
      if (i + 1 < args.size()) command += (i > 0 ? " " : "") + args[i];
    }
    testing::writeFile(dir_.path() / "calls", calls() + line + "\n");
    // The empty test must come first, since `back()` on an empty vector is undefined. The double
    // quotes belong to the expected argument because no shell strips them.
    if (args.empty() || args.back() != "--format=\"{{json .}}\"") {
      return std::unexpected(exitStatusError(99));
    }
    // Whole strings are looked up, so "system df" and "system df -v" stay distinct and neither can
    // catch the other's call.
    const std::map<std::string, std::string> files{{"system df -v", "system_df_v"},
                                                   {"system df", "system_df"},
                                                   {"stats --no-stream", "stats"},
                                                   {"network ls", "network_ls"}};
    const auto file = files.find(command);
    if (file == files.end()) return std::unexpected(exitStatusError(98));
    // An exit file wins over the text: the caller gets just the error, and the .txt file is not
    // read. Its content must start with a number, or `std::stoi` throws.
    const auto exit = dir_.path() / (file->second + ".exit");
    if (std::filesystem::exists(exit)) {
      return std::unexpected(exitStatusError(std::stoi(testing::readFile(exit))));
    }
    return testing::readFile(dir_.path() / (file->second + ".txt"));
  }

  // The same answers from a shell script, run as a real child by its path.
  void useStandInScript() {
    const std::string d = dir_.path().string();
    // The order of the case patterns matters: 'system df '* would also match "system df -v", so
    // the verbose form stands first. Unlike `answer`, the script prints the text before it exits
    // with the stored status. The closing `exit 0` is needed because a failed `[ -f ... ]` test
    // would otherwise leave status 1.
    const std::string script = "echo \"$*\" >> " + d +
                               "/calls\n"
                               "for a; do last=$a; done\n"
                               "[ \"$last\" = '--format=\"{{json .}}\"' ] || exit 99\n"
                               "case \"$1 $2 $3\" in\n"
                               "  'system df -v') f=system_df_v ;;\n"
                               "  'system df '*) f=system_df ;;\n"
                               "  'stats --no-stream '*) f=stats ;;\n"
                               "  'network ls '*) f=network_ls ;;\n"
                               "  *) exit 98 ;;\n"
                               "esac\n"
                               "cat " +
                               d + "/$f.txt\n" + "[ -f " + d + "/$f.exit ] && exit $(cat " + d +
                               "/$f.exit)\n" + "exit 0\n";
    testing::writeScript(dir_.path() / "docker", script);
    // The program name becomes a path inside the temporary directory, so a real client on the
    // search path is not the one started. The caller's options are passed on, and so apply to the
    // child.
    ctx_.runCommand = [this](std::string_view program, const std::vector<std::string>& args,
                             const ExecOptions& options) {
      return executeCommand(dir_.file(program), args, options);
    };
  }

  // `command` is the file stem, such as "system_df_v", not the command line. Call this before the
  // collector runs.
  void output(const std::string& command, const std::string& text) {
    testing::writeFile(dir_.path() / (command + ".txt"), text);
  }
  std::string calls() const { return testing::readFile(dir_.path() / "calls"); }

  testing::TempDir dir_;
  // Starts as the real context; `SetUp` replaces the lookup and the runner, and the other members
  // stay real.
  CollectionContext ctx_ = realCollectionContext();
};

TEST(DockerTest, ClientMissing) {
  CollectionContext ctx = realCollectionContext();
  // No name is found, so the outcome is the same on a machine that has a client.
  ctx.findCommand = testing::commandsWhere([](std::string_view) { return false; });
  EXPECT_FALSE(dockerExists(ctx));
  EXPECT_EQ(testDockerConnection(ctx),
            (TestOutcome{false, "docker command does not exists on your server"}));
}

TEST_F(DockerFake, WholeRecord) {
  EXPECT_TRUE(dockerExists(ctx_));
  EXPECT_EQ(testDockerConnection(ctx_), (TestOutcome{true, ""}));
  const Docker d = getDockerStatistics(ctx_, {"true"});
  // The order is part of the check: the verbose document comes first, and its containers are then
  // joined with the stats lines. The summary and the networks follow.
  EXPECT_EQ(calls(),
            "system df -v --format=\"{{json .}}\"\n"
            "stats --no-stream --format=\"{{json .}}\"\n"
            "system df --format=\"{{json .}}\"\n"
            "network ls --format=\"{{json .}}\"\n");
  EXPECT_TRUE(drainSendDataLog().empty());
  EXPECT_FALSE(d.Skip);

  ASSERT_TRUE(d.Images.has_value());
  // Sizes are in bytes with 1024-based units: 187 x 1048576 = 196083712, and 4.26 x 1048576 =
  // 4466933.76, rounded to 4466934.
  EXPECT_THAT(*d.Images, ElementsAre(DockerImage{"7f553e8bbc89", "nginx", "latest", "2 weeks ago",
                                                 196083712, "0B", "187MB", "2"},
                                     DockerImage{"abc", "busybox", "1.36", "2 months ago", 4466934,
                                                 "0B", "4.26MB", "0"}));
  ASSERT_TRUE(d.Containers.has_value());
  ASSERT_EQ(d.Containers->size(), 3u);
  const DockerContainer& web = (*d.Containers)[0];
  EXPECT_EQ(web, (DockerContainer{"3f4e8a1b2c5d", "nginx", "\"/docker-entrypoint.…\"",
                                  "2 hours ago", "Up 2 hours", "0.0.0.0:8080->80/tcp", "web.1",
                                  1116, "0.05%", "0.27%", "1.2MB / 0B", "1.3kB / 0B"}));
  // No stats line for a stopped container.
  const DockerContainer& job = (*d.Containers)[2];
  EXPECT_EQ(job.Name, "one-off_job");
  EXPECT_EQ(job.CpuPercent, "");
  EXPECT_EQ(job.NetIo, "");
  EXPECT_EQ(d.UpContainersCount, 2);
  ASSERT_TRUE(d.ContainersMap.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *d.ContainersMap) keys.push_back(k);
  // The keys are expected in ascending order. "web.1" loses its dot, while the hyphen and
  // underscore of "one-off_job" stay.
  EXPECT_THAT(keys, ElementsAre("apiv2", "one-off_job", "web1"));
  // The map holds the full record, whose `Name` is still "web.1"; just the key is cleaned.
  EXPECT_EQ(d.ContainersMap->at("web1"), web);

  EXPECT_THAT(*d.Volumes, ElementsAre(DockerVolume{"local", "data", "1", 13107200}));
  ASSERT_TRUE(d.DiskUsages.has_value());
  EXPECT_THAT(*d.DiskUsages, ElementsAre(DockerDiskUsage{"images", "2", "2", 200592592},
                                         DockerDiskUsage{"containers", "2", "3", 1126}));
  ASSERT_TRUE(d.Networks.has_value());
  EXPECT_EQ(d.Networks->size(), 3u);
  EXPECT_EQ((*d.Networks)[0], (DockerNetwork{"5d1c8b5b8e53", "bridge", "bridge", "local"}));
}

TEST_F(DockerFake, BrokenOutputCostsOnlyItsPart) {
  // One bad member rejects the whole document, which is why images, containers, the map and
  // volumes are all absent below.
  output("system_df_v", "\"{\"Images\":[{\"ID\":1}]}\"\n");  // a member that is not a text
  output("stats", "should not run\n");
  output("network_ls",
         "\"{\"ID\":\"n1\",\"Name\":\"bridge\",\"Driver\":\"bridge\",\"Scope\":\"local\"}\"\n"
         "\"{\"ID\":\n"
         "\"{\"ID\":\"\",\"Name\":\"unnamed\"}\"\n");
  const Docker d = getDockerStatistics(ctx_, {"true"});
  // With no containers decoded there is nothing to join, so the stats command is not run at all.
  EXPECT_THAT(calls(), ::testing::Not(HasSubstr("stats")));
  EXPECT_FALSE(d.Images.has_value());
  EXPECT_FALSE(d.Containers.has_value());
  EXPECT_FALSE(d.ContainersMap.has_value());
  EXPECT_FALSE(d.Volumes.has_value());
  EXPECT_EQ(d.UpContainersCount, 0);
  ASSERT_TRUE(d.Networks.has_value());
  EXPECT_EQ(d.Networks->size(), 1u);  // the broken line is skipped, the one without ID too
  const auto log = drainSendDataLog();
  // One entry for the verbose document and one for the cut-off network line. The network with an
  // empty ID is dropped without a report.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].TypeId, 1005u);
  EXPECT_THAT(log[0].Message, HasSubstr("cannot unmarshal number"));
  EXPECT_EQ(log[1].Message, "unexpected end of JSON input");
}

// The one run of a real child: exit statuses and a large output through the real pipe.
TEST_F(DockerFake, CommandFailuresAndHugeOrTruncatedOutput) {
  useStandInScript();
  testing::writeFile(dir_.path() / "system_df.exit", "1");
  output("system_df_v", "\"{\"Images\":[");  // cut off mid-document
  // One line of 1048576 bytes, more than a pipe usually buffers, so the parent has to read while
  // the child is still writing or both would wait.
  output("network_ls", std::string(1 << 20, 'x'));
  const Docker d = getDockerStatistics(ctx_, {"true"});
  EXPECT_FALSE(d.DiskUsages.has_value());
  EXPECT_FALSE(d.Images.has_value());
  // The command succeeded but its line did not decode: the list is present and empty, unlike the
  // absent list of a failed command.
  EXPECT_TRUE(d.Networks.has_value());
  EXPECT_TRUE(d.Networks->empty());
  EXPECT_FALSE(d.Skip);
  const auto log = drainSendDataLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], (SendDataLog{1005, "unexpected end of JSON input"}));
  EXPECT_EQ(log[1], (SendDataLog{1005, "exit status 1"}));
}

TEST(DockerDecode, SummaryRows) {
  std::vector<std::string> failures;
  // Ten lines go in and four give a row, yet just two failures are counted: the others are dropped
  // silently.
  const auto rows = parseDockerDiskUsage(
      "\"{\"Active\":\"1\",\"Size\":\"1.5GB\",\"TotalCount\":\"4\",\"Type\":\"Local Volumes\"}\"\n"
      "\"{\"Active\":3,\"Size\":1536,\"TotalCount\":\"3\",\"Type\":\"Images\"}\"\n"
      "\"{\"Active\":1.5,\"Size\":2048.9,\"Type\":\"Build Cache\"}\"\n"
      "\"{\"Size\":\"1kB\",\"Type\":\"X\"}\"\n"
      "\"{\"Active\":\"1\",\"Size\":-1,\"Type\":\"Neg\"}\"\n"
      "\"{\"Active\":\"1\",\"Size\":1e30,\"Type\":\"Huge\"}\"\n"
      "\"{\"Active\":\"1\",\"Size\":\"0B\",\"Type\":\"Zero\"}\"\n"
      "\"{\"Type\":5}\"\n"
      "   \n"
      "not json\n",
      failures);
  // 1.5GB is 1.5 x 1024^3 = 1610612736, and 1kB is 1024. A numeric size is taken as bytes and cut,
  // 2048.9 to 2048. A missing `Active` becomes "<nil>", but a missing `TotalCount` becomes empty
  // text.
  EXPECT_THAT(rows, ElementsAre(DockerDiskUsage{"local_volumes", "1", "4", 1610612736},
                                DockerDiskUsage{"images", "3", "3", 1536},
                                DockerDiskUsage{"build_cache", "1.5", "", 2048},
                                DockerDiskUsage{"x", "<nil>", "", 1024}));
  EXPECT_EQ(failures.size(), 2u);
}

TEST(DockerDecode, IdsAndNames) {
  std::vector<std::string> failures;
  const auto stats = parseDockerStats(
      "  \"{\"ID\":\"abc\",\"CPUPerc\":\"1%\"}\"  \n\"{\"id\":\"def\"}\"\n\"{\"ID\":\"\"}\"\n",
      failures);
  // Blanks around a line are tolerated and "id" is accepted for "ID". The line with an empty ID is
  // left out and is no failure.
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats.at("abc").CPUPerc, "1%");
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(cleanContainerName("a,b.c%d@e!f#g$h^i&j*k(l)m+n=o{p}q\"r's:t;u~v-w_x"),
            "abcdefghijklmnopqrstuv-w_x");
  // Lists may be null or absent; member names match in any letter case.
  const auto data =
      decodeDockerCommandData("\"{\"images\":null,\"CONTAINERS\":[{\"NAMES\":\"x\"}]}\"");
  ASSERT_TRUE(data.has_value()) << data.error().message;
  EXPECT_TRUE(data->Images.empty());
  ASSERT_EQ(data->Containers.size(), 1u);
  // Lookups must use lower case, since the decoder stored "NAMES" as "names".
  EXPECT_EQ(data->Containers[0].at("names"), "x");
  // Null is accepted as an empty list, but an object in its place is an error, and so is empty
  // input.
  EXPECT_FALSE(decodeDockerCommandData("\"{\"Images\":{}}\"").has_value());
  EXPECT_FALSE(decodeDockerCommandData("").has_value());
}

// The real client on a machine without an engine: every command fails, the lists stay null.
TEST(DockerReal, NoEngine) {
  const auto real = lookPath("docker");
  if (!real) GTEST_SKIP() << "no docker client on PATH";
  // Points the client at a socket that does not exist, so the test holds even where an engine is
  // running.
  testing::ScopedEnv host("DOCKER_HOST", "unix:///nonexistent/docker.sock");
  setLogSink([](std::string_view) {});
  drainSendDataLog();
  const Docker d = getDockerStatistics(realCollectionContext(), {"true"});
  // Reset before the assertions, because a failing ASSERT returns at once and would leave the sink
  // in place for later tests.
  setLogSink(nullptr);
  EXPECT_EQ(d, Docker{});
  const auto log = drainSendDataLog();
  ASSERT_EQ(log.size(), 3u);  // verbose df, summary, networks; stats never runs
  for (const auto& entry : log) EXPECT_EQ(entry, (SendDataLog{1005, "exit status 1"}));
}

}  // namespace
}  // namespace corvanel
