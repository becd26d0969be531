/*
 * Gives RegisterVqmpHook the string table it registers for the module.
 */
#pragma once

#include <windows.h>

#include <vector>

const std::vector<win32::StringResource>& VqmpHookStrings();
