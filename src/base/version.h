// SPDX-License-Identifier: GPL-2.0-or-later
// The version of the build: the project's VERSION in CMakeLists.txt, which the build passes to
// every program as QELD_VERSION, so that the programs and the package always agree.
#pragma once

#include <string>

#ifndef QELD_VERSION
#error "QELD_VERSION is defined by the build (CMakeLists.txt)"
#endif

constexpr const char* qeld_version = QELD_VERSION;

/// What --version prints: "qeld 0.1.0" and a line end.
inline std::string version_line(const char* program) {
  return std::string(program) + " " + qeld_version + "\n";
}
