// Entry point: start-up, then either the daemon-process branch or one command.
#include <malloc.h>

#include "app/cli_commands.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  corvanel::disableCoreDumps();
  // One malloc arena for the whole process. Each collection pass runs on a thread of its own,
  // and with the default of an arena per thread the resident memory crept up by about a
  // megabyte over the first few hundred passes; the threads rarely allocate at the same time,
  // so sharing one arena costs nothing measurable. Set before any thread starts.
  ::mallopt(M_ARENA_MAX, 1);
  return corvanel::runMain(argc, argv);
}
