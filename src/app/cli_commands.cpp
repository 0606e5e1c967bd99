#include "app/cli_commands.h"

namespace corvanel {
int runMain(int, char**) { return 0; }
}  // namespace corvanel
