// The files the crash writer replaces over and over, and the exact text each holds after round
// n: shared by the writer and the test that kills it, which checks every file byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace corvanel::crash {

// A long value, so that a file written in several pieces or cut short shows.
inline std::string filler(long n) { return std::string(3000 + n % 7, 'x'); }

// The integration files' name and keys (a config and a storage file of the same name).
inline constexpr std::string_view kIntegrationName = "crashtest";
inline constexpr std::string_view kIntegrationKeys[] = {"uri", "user", "password"};
inline constexpr std::string_view kStorageItem = "sent_sequences";

struct Target {
  std::string_view relPath;  // inside the home
  std::string (*text)(long n);
};

inline const Target kTargets[] = {
    {"corvanel.conf",
     [](long n) {
       const std::string s = std::to_string(n);
       return "uid=u-" + s + "\npassword=p-" + s + "\nnode_url=http://127.0.0.1/" + s + "/" +
              filler(n) + "/\nlog_file=\n";
     }},
    {"localstorage/sent_sequences", [](long n) { return std::to_string(n) + ":" + filler(n); }},
    {"integrations/crashtest",
     [](long n) {
       const std::string s = std::to_string(n);
       return "uri=http://127.0.0.1/" + s + "\nuser=u" + s + "\npassword=" + filler(n) + "\n";
     }},
    {"localstorage/crashtest",
     [](long n) {
       const std::string s = std::to_string(n);
       return "uri=" + s + "\nuser=" + filler(n) + "\npassword=p" + s + "\n";
     }},
};

}  // namespace corvanel::crash
