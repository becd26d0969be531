// rqm: keeps a simulated PC with a Tamrick RQM player and runs the system's
// programs on it, printing what a person would see.
#include <cstdio>
#include <string>

#include "tools/rqm/commands.h"

namespace {

void usage() {
  std::fputs(
      "usage: rqm COMMAND [OPTIONS]\n"
      "commands:\n"
      "  boot [--os 95|98|me|nt4|2000|xp] [--seed N] [--size MB]\n"
      "      boots a machine with the player's drivers, plugs in a player,\n"
      "      quick-formats it through the device library, prints the\n"
      "      machine's trace and what is on the player afterwards\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  std::string command = argv[1];
  rqm::Args args(argv + 2, argv + argc);
  if (command == "boot") return rqm::bootCommand(args);
  std::fprintf(stderr, "rqm: unknown command \"%s\"\n", command.c_str());
  usage();
  return 2;
}
