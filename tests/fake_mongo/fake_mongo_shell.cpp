// A stand-in for the MongoDB shells (`mongosh`, `mongo`) for the tests: copied into a test's
// temporary directory under either name, it answers the server-status evaluation the agent asks
// for from a state kept in that directory, so the tests can compare what the agent reports with
// what "the server" said.
//
// Files in the directory of the executable:
//   fake_mongo.conf  key=value: user, password (what authentication must present; no user means
//                    none is needed), mode (normal, truncated, shape, hang; default normal),
//                    linger_ms (how long to stay alive after answering, so a watcher of command
//                    lines can see it)
//   counters         the six operation counters last reported, one per line; each evaluation
//                    of the server status advances them by 3, 5, 2, 1, 0 and 7
//   status.json      the last status document printed
//   calls.log        one line per run: "<name>\t<args joined by \t>", then "script-mode=<octal>"
//                    for a script file
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> readConf(const fs::path& p) {
  std::map<std::string, std::string> conf;
  std::istringstream in(readAll(p));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return conf;
}

// A JSON string literal starting at text[pos] (the opening quote); nullopt when malformed.
// \u escapes of the Basic Multilingual Plane only, enough for what the agent writes.
std::optional<std::string> jsonString(const std::string& text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        if (i + 4 >= text.size()) return std::nullopt;
        const unsigned cp = std::stoul(text.substr(i + 1, 4), nullptr, 16);
        i += 4;
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      default:
        out += text[i];
    }
  }
  return std::nullopt;
}

// The length of the JSON string literal at pos, quotes included.
std::size_t literalLength(const std::string& text, std::size_t pos) {
  std::size_t i = pos + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i + 1 - pos;
}

struct Credentials {
  std::string user, password;
};

// The credentials the script authenticates with against "admin"; nullopt when it does not.
std::optional<Credentials> scriptCredentials(const std::string& script, bool fromEnv) {
  const std::string call = "db.getSiblingDB(\"admin\").auth(";
  const auto at = script.find(call);
  if (at == std::string::npos) return std::nullopt;
  std::size_t pos = at + call.size();
  if (fromEnv) {
    const std::string args =
        "process.env.CORVANEL_MONGO_USER, process.env.CORVANEL_MONGO_PASSWORD)";
    if (script.compare(pos, args.size(), args) != 0) return std::nullopt;
    const char* u = std::getenv("CORVANEL_MONGO_USER");
    const char* p = std::getenv("CORVANEL_MONGO_PASSWORD");
    return Credentials{u ? u : "", p ? p : ""};
  }
  const auto user = jsonString(script, pos);
  if (!user) return std::nullopt;
  pos += literalLength(script, pos);
  if (script.compare(pos, 2, ", ") != 0) return std::nullopt;
  const auto password = jsonString(script, pos + 2);
  if (!password) return std::nullopt;
  return Credentials{*user, *password};
}

std::string statusDocument(const std::array<std::int64_t, 6>& c, std::int64_t calls) {
  const char* names[] = {"insert", "query", "update", "delete", "getmore", "command"};
  std::string ops;
  for (int i = 0; i < 6; ++i) {
    ops += std::string(i ? "," : "") + "\"" + names[i] + "\":{\"low\":" + std::to_string(c[i]) +
           ",\"high\":0,\"unsigned\":false}";
  }
  return "{\"host\":\"standin\",\"version\":\"7.0.0\",\"process\":\"mongod\","
         "\"connections\":{\"current\":" +
         std::to_string(4 + calls % 5) +
         ",\"available\":800,\"active\":" + std::to_string(1 + calls % 3) +
         "},\"logicalSessionRecordCache\":{\"activeSessionsCount\":" + std::to_string(calls % 4) +
         "},\"mem\":{\"bits\":64,\"resident\":" + std::to_string(90 + calls % 7) +
         ",\"virtual\":1500},\"opcounters\":{" + ops + "},\"ok\":1}";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string name = fs::path(argv[0]).filename().string();
  const bool mongosh = name == "mongosh";
  auto conf = readConf(dir / "fake_mongo.conf");

  std::string script;
  std::string log = name;
  std::string scriptMode;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    log += "\t" + a;
    if (a == "--eval" && i + 1 < argc) {
      script = argv[i + 1];
      log += "\t" + script;
      ++i;
    } else if (!a.starts_with("--")) {
      struct stat st {};
      if (::stat(a.c_str(), &st) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 0777));
        scriptMode = "\tscript-mode=" + std::string(mode);
      }
      script = readAll(a);
    }
  }
  {
    std::ofstream calls(dir / "calls.log", std::ios::app);
    calls << log << scriptMode << "\n";
  }

  const auto linger = [&] {
    const int ms = conf.count("linger_ms") ? std::stoi(conf["linger_ms"]) : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  };
  const bool collection = script.find("JSON.stringify(db.serverStatus())") != std::string::npos;
  if (conf["mode"] == "hang" || (conf["mode"] == "hang_collect" && collection)) {
    for (;;) ::pause();
  }

  if (!conf["user"].empty()) {
    const auto cred = scriptCredentials(script, mongosh);
    if (!cred) {
      std::fprintf(stderr, "MongoServerError: command serverStatus requires authentication\n");
      linger();
      return 1;
    }
    if (cred->user != conf["user"] || cred->password != conf["password"]) {
      std::fprintf(stderr, "MongoServerError: Authentication failed.\n");
      linger();
      return 1;
    }
  }
  if (script.find("db.serverStatus()") == std::string::npos) {
    std::fprintf(stderr, "SyntaxError: nothing to evaluate\n");
    return 1;
  }

  std::array<std::int64_t, 6> counters{};
  {
    std::istringstream in(readAll(dir / "counters"));
    for (auto& c : counters) in >> c;
  }
  const std::array<std::int64_t, 6> step{3, 5, 2, 1, 0, 7};
  for (int i = 0; i < 6; ++i) counters[i] += step[i];
  std::int64_t calls = 0;
  {
    std::istringstream in(readAll(dir / "evaluations"));
    in >> calls;
    ++calls;
  }
  const std::string doc = statusDocument(counters, calls);
  {
    std::ofstream out(dir / "counters.tmp");
    for (auto c : counters) out << c << "\n";
  }
  fs::rename(dir / "counters.tmp", dir / "counters");
  std::ofstream(dir / "evaluations") << calls << "\n";
  std::ofstream(dir / "status.json") << doc;

  std::string printed = doc;
  if (conf["mode"] == "truncated") printed = doc.substr(0, doc.size() / 2);
  if (conf["mode"] == "shape") printed = "{\"ok\":1,\"opcounters\":\"n/a\"}";
  // printjson gives a shell rendering, not JSON; the agent does not read it.
  if (!collection) printed = "{\n  host: 'standin',\n  ok: 1\n}";
  std::printf("%s\n", printed.c_str());
  std::fflush(stdout);
  linger();
  return 0;
}
