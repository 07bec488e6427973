// SPDX-License-Identifier: GPL-2.0-or-later
// qelctl [-s socket] status [--json] | allow MAC MINUTES | block MAC MINUTES | reload:
// asks the running daemon through its control socket.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/control_client.h"
#include "ctl/client.h"

int main(int argc, char** argv) {
  CtlOutput output =
      run_ctl(std::vector<std::string>(argv + 1, argv + argc), control_answer_timeout);
  std::fputs(output.out.c_str(), stdout);
  std::fputs(output.err.c_str(), stderr);
  // A table that did not reach its reader (a full disk, a closed pipe) is a failure.
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "qelctl: cannot write the output: %s\n", std::strerror(errno));
    return ctl_exit_failed;
  }
  return output.status;
}
