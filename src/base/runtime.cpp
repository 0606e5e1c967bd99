#include "base/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace corvanel {

Runtime& runtime() {
  static Runtime r{
      .sleepFor = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); },
      .unixNow = [] { return static_cast<std::int64_t>(std::time(nullptr)); },
  };
  return r;
}

void exitProcess(int status) {
  std::fflush(nullptr);
  std::exit(status);
}

}  // namespace corvanel
