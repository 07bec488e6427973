// SPDX-License-Identifier: GPL-2.0-or-later
// Owners of C library handles, so that every path closes what it opened.
#pragma once

#include <cstdio>
#include <memory>

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

/// A stdio stream, closed when its owner goes.
using File = std::unique_ptr<FILE, FileCloser>;
