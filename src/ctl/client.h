// SPDX-License-Identifier: GPL-2.0-or-later
// qelctl the program: its arguments, one exchange with the daemon, and the answer as it reports
// it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ctl/ctl.h"

/// The whole program for the arguments after its name, with its output collected.
CtlOutput run_ctl(const std::vector<std::string>& args, std::chrono::milliseconds timeout);
