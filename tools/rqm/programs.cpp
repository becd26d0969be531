/*
 * Holds the fixed table of programs that can be started, which programs() builds on its first call
 * and findProgram searches, so the pointers handed out stay valid while commands run.
 */
#include "tools/rqm/programs.h"

#include <cctype>

#include "utilities/format/format_app.h"
#include "utilities/upgrade/upgrade_app.h"

namespace rqm {

const std::vector<Program>& programs() {
  static const std::vector<Program> all = {
      {"vqmp3format.exe", "RQM Format", "formats the player over its command channel (VqMp3Format)",
       RegisterVqMp3Format},
      {"vqmp3upgrade.exe", "RQM Update", "updates the player's firmware over its command channel (VqMp3Upgrade)",
       RegisterVqMp3Upgrade},
  };
  return all;
}

const Program* findProgram(const std::string& name) {
  std::string n;
  for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The length is tested first because size() - 4 would wrap on a shorter name. "VQMP3Format"
  // becomes "vqmp3format.exe".
  if (n.size() < 4 || n.substr(n.size() - 4) != ".exe") n += ".exe";
  for (const Program& p : programs())
    if (n == p.fileName) return &p;
  return nullptr;
}

}  // namespace rqm
