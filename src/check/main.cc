// qel-check FILE [--mac MAC [--at WHEN]]: checks a profile file as the daemon reads it.
// qel-check [FILE] --running --mac MAC [-s SOCKET]: tells the running daemon's answer from it.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/control_client.h"
#include "base/control_request.h"
#include "base/mac.h"
#include "base/version.h"
#include "check/check.h"
#include "policy/document.h"
#include "policy/profile.h"

namespace {

constexpr int exit_usage = 2;

const char usage[] =
    "usage: qel-check FILE\n"
    "       qel-check FILE --mac MAC [--at 'Tue 10:15' | --at now]\n"
    "       qel-check [FILE] --running --mac MAC [-s SOCKET]\n"
    "       qel-check --version\n";

[[noreturn]] void usage_error(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "qel-check: %s\n", why.c_str());
  std::fputs(usage, stderr);
  std::exit(exit_usage);
}

std::optional<Moment> now() {
  time_t t = time(nullptr);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return Moment{local.tm_wday, seconds_of_day(local)};
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> file, mac_text, at_text, socket_text;
  bool running = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::fputs(version_line("qel-check").c_str(), stdout);
      return 0;
    }
    if (arg == "--mac" || arg == "--at" || arg == "-s") {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      (arg == "--mac" ? mac_text : arg == "--at" ? at_text : socket_text) = argv[++i];
    } else if (arg == "--running") {
      running = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      usage_error("unknown option " + arg);
    } else if (file) {
      usage_error("one profile file at a time");
    } else {
      file = arg;
    }
  }
  if (running && !mac_text) usage_error("--running needs --mac");
  if (running && at_text) usage_error("--running answers at the daemon's own clock, not --at");
  if (socket_text && !running) usage_error("-s needs --running");
  if (!file && !running) usage_error("");
  if (at_text && !mac_text) usage_error("--at needs --mac");

  std::optional<std::string> mac;
  std::optional<Moment> moment;
  if (mac_text) {
    mac = parse_mac(*mac_text);
    if (!mac) usage_error("not a MAC address: " + *mac_text);
  }
  // --running answers at the daemon's clock, which its status gives.
  if (mac && !running) {
    if (!at_text || *at_text == "now") {
      moment = now();
      if (!moment) usage_error("the local time is unknown");
    } else {
      moment = parse_moment(*at_text);
      if (!moment) usage_error("not a moment of the week (such as 'Tue 10:15'): " + *at_text);
    }
  }

  // The daemon's state first: without a FILE, its own profile file is the one to read.
  ProfileDocument status;
  if (running) {
    std::string answer, why;
    const std::string path = socket_text ? *socket_text : control_socket_path;
    ControlRequest request;
    request.command = ControlCommand::status;
    if (exchange(path, format_control_request(request) + "\n", control_answer_timeout, &answer,
                 &why))
      status = status_of_answer(answer, &why);
    if (!status) {
      std::fprintf(stderr, "qel-check: %s\n", why.c_str());
      return 1;
    }
    if (!file) file = status_profile_path(status.get());
    if (file->empty()) {
      std::fprintf(stderr, "qel-check: the daemon names no profile file; give one\n");
      return 1;
    }
  }

  // The file is read exactly as the daemon reads it, with the daemon's own functions.
  ProfileRead read = read_profile_file(*file);
  std::vector<Finding> findings = check_profile(read);
  for (const Finding& f : findings) std::printf("%s\n", format_finding(*file, f).c_str());
  ParsedProfile parsed = parse_profile_text(read.text);
  bool refused = read.refused() || !parsed.document;
  if (running) {
    std::fputs(
        describe_running(status.get(), refused ? nullptr : parsed.document.get(), *mac).c_str(),
        stdout);
    return refused ? 1 : check_status(findings);
  }
  // A refused file has no answers and no picture: the daemon never uses it.
  if (refused) return 1;
  json_object* document = parsed.document.get();

  if (mac) {
    Answer answer = answer_at(document, *mac, moment->time_of_day, moment->weekday);
    std::printf("%s on %s: %s\n", mac->c_str(), format_moment(*moment).c_str(),
                describe_answer(answer, moment->time_of_day, moment->weekday).c_str());
  } else {
    if (!findings.empty()) std::printf("\n");
    std::fputs(weekly_picture(document).c_str(), stdout);
  }
  return check_status(findings);
}
