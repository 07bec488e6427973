// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/client.h"

#include <ctime>

#include "base/control_client.h"

// Arguments are parsed first, so a usage error, help or version returns before the socket is
// touched. Otherwise the request goes out as one line, ended by the "\n" added here, and the
// answer is rendered with the local clock as a fallback. An empty reason prints the usage alone.
CtlOutput run_ctl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  CtlOutput output;
  std::string why;
  std::optional<CtlCommand> command = parse_ctl_arguments(args, &why);
  if (!command) {
    output.status = ctl_exit_usage;
    output.err = (why.empty() ? "" : "qelctl: " + why + "\n") + ctl_usage;
    return output;
  }
  if (command->action == CtlAction::help) {
    output.out = ctl_usage;
    return output;
  }
  if (command->action == CtlAction::version) {
    output.out = std::string("qelctl ") + ctl_version() + "\n";
    return output;
  }
  std::string answer;
  if (!exchange(command->socket_path, format_control_request(command->request) + "\n", timeout,
                &answer, &why)) {
    output.status = ctl_exit_failed;
    output.err = "qelctl: " + why + "\n";
    return output;
  }
  return outcome_of_answer(*command, answer, time(nullptr));
}
