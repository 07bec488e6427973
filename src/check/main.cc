// SPDX-License-Identifier: GPL-2.0-or-later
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

struct Options {
  std::optional<std::string> file, mac_text, at_text, socket_text;
  bool running = false;
};

// The command line; -h and --version end the program here.
Options read_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage, stdout);
      std::exit(0);
    }
    if (arg == "--version") {
      std::fputs(version_line("qel-check").c_str(), stdout);
      std::exit(0);
    }
    if (arg == "--mac" || arg == "--at" || arg == "-s") {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      (arg == "--mac" ? o.mac_text : arg == "--at" ? o.at_text : o.socket_text) = argv[++i];
    } else if (arg == "--running") {
      o.running = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      usage_error("unknown option " + arg);
    } else if (o.file) {
      usage_error("one profile file at a time");
    } else {
      o.file = arg;
    }
  }
  if (o.running && !o.mac_text) usage_error("--running needs --mac");
  if (o.running && o.at_text) usage_error("--running answers at the daemon's own clock, not --at");
  if (o.socket_text && !o.running) usage_error("-s needs --running");
  if (!o.file && !o.running) usage_error("");
  if (o.at_text && !o.mac_text) usage_error("--at needs --mac");
  return o;
}

// The moment --at names, or now; --running answers at the daemon's clock, which its status gives.
std::optional<Moment> moment_of(const Options& o) {
  if (!o.mac_text || o.running) return std::nullopt;
  if (!o.at_text || *o.at_text == "now") {
    std::optional<Moment> moment = now();
    if (!moment) usage_error("the local time is unknown");
    return moment;
  }
  std::optional<Moment> moment = parse_moment(*o.at_text);
  if (!moment) usage_error("not a moment of the week (such as 'Tue 10:15'): " + *o.at_text);
  return moment;
}

// The running daemon's status; without a FILE, its own profile file is the one to read.
ProfileDocument running_status(Options* o) {
  std::string answer, why;
  const std::string path = o->socket_text ? *o->socket_text : control_socket_path;
  ControlRequest request;
  request.command = ControlCommand::status;
  ProfileDocument status;
  if (exchange(path, format_control_request(request) + "\n", control_answer_timeout, &answer, &why))
    status = status_of_answer(answer, &why);
  if (!status) {
    std::fprintf(stderr, "qel-check: %s\n", why.c_str());
    std::exit(1);
  }
  if (!o->file) o->file = status_profile_path(status.get());
  if (o->file->empty()) {
    std::fprintf(stderr, "qel-check: the daemon names no profile file; give one\n");
    std::exit(1);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = read_options(argc, argv);
  std::optional<std::string> mac;
  if (o.mac_text) {
    mac = parse_mac(*o.mac_text);
    if (!mac) usage_error("not a MAC address: " + *o.mac_text);
  }
  std::optional<Moment> moment = moment_of(o);
  ProfileDocument status;
  if (o.running) status = running_status(&o);

  // The file is read exactly as the daemon reads it, with the daemon's own functions.
  ProfileRead read = read_profile_file(*o.file);
  std::vector<Finding> findings = check_profile(read);
  for (const Finding& f : findings) std::printf("%s\n", format_finding(*o.file, f).c_str());
  ParsedProfile parsed = parse_profile_text(read.text);
  bool refused = read.refused() || !parsed.document;
  if (o.running) {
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
