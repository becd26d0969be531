// rqm: keeps a simulated PC with a Tamrick RQM player and runs the system's
// programs on it, printing what a person would see.
#include <cstdio>
#include <string>

#include "tools/rqm/commands.h"

namespace {

// Goes to stderr, which keeps a command's own output on stdout apart from it. The text is kept by
// hand: the commands must match the comparisons in main, and the steps must match the verbs that
// Runner::run in run.cpp handles.
void usage() {
  std::fputs(
      "usage: rqm COMMAND [OPTIONS]\n"
      "commands:\n"
      "  boot [--os 95|98|me|nt4|2000|xp] [--seed N] [--size MB] [--machine DIR]\n"
      "      boots a machine with the player's drivers, plugs in a player,\n"
      "      quick-formats it through the device library, prints the\n"
      "      machine's trace and what is on the player afterwards; with\n"
      "      --machine, the machine and player kept in DIR (see init)\n"
      "  init DIR [--os 98|me|nt4|2000|xp] [--size MB] [--chip 8200|8210]\n"
      "           [--bad-blocks N] [--seed N]\n"
      "      creates a machine folder: its settings, registry, drive C: with\n"
      "      the install folder, and a player's flash fresh from the factory\n"
      "  inspect DIR\n"
      "      shows what is on the machine's player: blocks by kind, the CIS,\n"
      "      the firmware in the reserved area with its versions, the\n"
      "      partition, the FAT volume's label and its root directory\n"
      "  run DIR PROGRAM [ARGS] [--recovery] [--trace] [--do SCRIPT]\n"
      "      boots the machine of DIR with its player plugged in, starts\n"
      "      PROGRAM (vqmp3format.exe, vqmp3upgrade.exe) with ARGS and acts on its windows\n"
      "      as SCRIPT says (steps separated by \";\"), or as typed at the\n"
      "      terminal, printing what a person would see; with --recovery\n"
      "      the player waits in recovery mode; --trace adds the debugger\n"
      "      output of the programs and drivers. Steps:\n"
      "        window TITLE, pick ID TEXT, click ID, check ID [on|off],\n"
      "        type ID TEXT, enter, esc, close, wait [SECONDS],\n"
      "        wait-for TEXT, answer OK|Cancel|Yes|No|Abort|Retry|Ignore\n"
      "  disk DIR IMAGE\n"
      "      writes the player's logical disk to IMAGE for fsck.fat and mtools\n",
      stderr);
}

}  // namespace

// The command word is compared exactly, so "Boot" is unknown. What the command function returns
// becomes the exit status; 2 stands for a command line that cannot be used, as it does in
// runCommand.
int main(int argc, char** argv) {
  // This must come before the arguments are copied: with no command, argv + 2 would lie past argv
  // + argc and the range would be invalid.
  if (argc < 2) {
    usage();
    return 2;
  }
  std::string command = argv[1];
  // Leaves out the program's name and the command, so for "rqm run DIR PROGRAM" args[0] is DIR. A
  // bare command gives an empty list.
  rqm::Args args(argv + 2, argv + argc);
  if (command == "boot") return rqm::bootCommand(args);
  if (command == "init") return rqm::initCommand(args);
  if (command == "inspect") return rqm::inspectCommand(args);
  if (command == "disk") return rqm::diskCommand(args);
  if (command == "run") return rqm::runCommand(args);
  // The bad word is named ahead of the help.
  std::fprintf(stderr, "rqm: unknown command \"%s\"\n", command.c_str());
  usage();
  return 2;
}
