// Entry point: start-up, then either the daemon-process branch or one command.
#include "app/cli_commands.h"

int main(int argc, char** argv) { return corvanel::runMain(argc, argv); }
