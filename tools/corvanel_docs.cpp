// Writes corvanel(1) and the bash completion script from the command table, at build time.
// Usage: corvanel-docs MAN_PAGE COMPLETION_SCRIPT
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "app/command_docs.h"
#include "base/settings.h"

namespace {

bool writeFile(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so an error such as a full disk may show up only here; the stream
  // is therefore tested afterwards.
  out.close();
  if (!out) std::cerr << "corvanel-docs: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: corvanel-docs MAN_PAGE COMPLETION_SCRIPT\n";
    return 2;
  }
  const auto table = corvanel::commandTable();
  const auto completion = corvanel::renderBashCompletion(table);
  // The completion script is rendered before either file is opened, so a failure leaves both
  // outputs untouched.
  if (!completion) {
    std::cerr << "corvanel-docs: " << completion.error().message << "\n";
    return 1;
  }
  // If the man page cannot be written, && stops before the script. The exit status is 1 then, and
  // 2 for wrong usage.
  const bool ok = writeFile(argv[1], corvanel::renderManPage(table, corvanel::kAgentVersion)) &&
                  writeFile(argv[2], *completion);
  return ok ? 0 : 1;
}
