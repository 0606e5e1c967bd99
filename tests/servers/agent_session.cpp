#include "servers/agent_session.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

namespace corvanel::testing {

RunResult AgentSessionTest::corvanel(std::vector<std::string> args,
                                     const std::optional<std::string>& in) {
  args.insert(args.begin(), CORVANEL_BINARY);
  EnvList env{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
              {"corvanel_app_env", "localRemote"},
              {"CORVANEL_DEV_HOME", home_.path().string()},
              {"CORVANEL_DEV_CORE_HOST", svc_.hostPort()}};
  for (const auto& [name, value] : agentEnv_) {
    auto same = std::ranges::find(env, name, &EnvList::value_type::first);
    if (same != env.end()) {
      same->second = value;
    } else {
      env.emplace_back(name, value);
    }
  }
  // The child inherits the working directory; each test runs in a process of its own.
  const std::filesystem::path before = std::filesystem::current_path();
  if (!agentWorkDir_.empty()) std::filesystem::current_path(agentWorkDir_);
  RunResult r = runProgram(args, env, in);
  if (!agentWorkDir_.empty()) std::filesystem::current_path(before);
  return r;
}

std::string AgentSessionTest::integrate(std::string_view menuChoice, std::string_view prompt,
                                        const std::string& answer, bool verbose) {
  const RunResult r = corvanel(
      verbose ? std::vector<std::string>{"integrate", "-v"} : std::vector<std::string>{"integrate"},
      std::string(menuChoice) + "\n" + answer + "\n");
  EXPECT_EQ(r.exitCode, integrateExitFor(r)) << r.out << r.err;
  const std::size_t at = r.out.find(prompt);
  EXPECT_NE(at, std::string::npos) << r.out;
  return at == std::string::npos ? r.out : r.out.substr(at + prompt.size());
}

AgentSessionTest::json AgentSessionTest::pass() {
  if (!registered_) {
    writeFile(home_.file("corvanel_remote_local.conf"),
              "uid=u-7\npassword=secret\nnode_url=" + svc_.nodeBase() + "\n");
    registered_ = true;
  }
  const std::size_t before = svc_.countTo(fake::Endpoint::Statistics);
  const RunResult r = corvanel({"test"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto posts = svc_.requestsTo(fake::Endpoint::Statistics);
  EXPECT_EQ(posts.size(), before + 1) << r.err;
  if (posts.size() != before + 1) return json::object();
  return json::parse(posts.back().body)["data"];
}

AgentSessionTest::json AgentSessionTest::statusEntry(const json& data, std::string_view name) {
  for (const json& e : data["integrations_status"]) {
    if (e["type_id"] == name) return e;
  }
  return json();
}

void AgentSessionTest::waitPast(std::int64_t time) {
  while (static_cast<std::int64_t>(std::time(nullptr)) <= time) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace corvanel::testing
