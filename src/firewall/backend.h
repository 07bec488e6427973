// SPDX-License-Identifier: GPL-2.0-or-later
// Which kernel interface the `iptables` on the search path drives: it decides how the daemon
// can learn that another program changed the tables.
#pragma once

#include <string>

enum class Backend { nf_tables, legacy, unknown };

/// From the first line of `iptables -V` ("iptables v1.8.9 (nf_tables)" or "... (legacy)").
Backend backend_from_version(const std::string& text);

/// Runs `iptables -V` once; unknown when it cannot be run or names neither.
Backend probe_backend();

/// "nf_tables", "legacy" or "unknown", for the log.
const char* backend_name(Backend backend);
