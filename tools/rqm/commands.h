// The front end's commands, one file each.
#pragma once

#include <string>
#include <vector>

namespace rqm {

using Args = std::vector<std::string>;

int bootCommand(const Args& args);
int initCommand(const Args& args);
int inspectCommand(const Args& args);
int diskCommand(const Args& args);
int runCommand(const Args& args);

}  // namespace rqm
