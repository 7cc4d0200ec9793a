// The checks of velpkknw-check, in the order a load goes: the wrapper, the directory of its modules,
// the token module, the PIN dialog module and where it can prompt, then C_Initialize through the
// wrapper, the slots and their tokens, and C_Finalize. Nothing asks for a PIN, logs in or changes
// anything.
#pragma once

#include <string>

#include "checker/report.h"

// Runs every check on the wrapper at wrapperPath; the report holds the count of problems.
void CheckSetUp(const std::string& wrapperPath, Report& report);
