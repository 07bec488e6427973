// SPDX-License-Identifier: GPL-2.0-or-later
#include "firewall/runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <utility>
#include <map>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/settings.h"
#include "firewall/command_runner.h"

extern char** environ;

namespace {

// While a QueueCommands lives, commands that would run at once are queued instead.
int queueing_scopes = 0;
void queue_instead(const char* command, int quiet);

// How much of a refused text the error line quotes: enough to recognise the rule.
constexpr int quoted_start_length = 60;

// iptables exits with 4 when it could not get at the tables for now: another program holds
// the xtables lock, the kernel saw the table change under it, or the lock file could not be
// opened. Nothing was changed, so the same command is run again after these pauses (2.55 s in
// all). Giving up at once would cost more than the rule: an admission whose mark rule was
// refused is still listed, so nothing would add the rule again before the entry expires.
constexpr int resource_problem_status = 4;
constexpr int retry_pauses_ms[] = {50, 100, 200, 400, 800, 1000};
constexpr int total_tries = 1 + sizeof retry_pauses_ms / sizeof retry_pauses_ms[0];

// What a program that only reports may write: a saved layout of a thousand devices is about
// 100 KiB, so this leaves room without letting a runaway child fill the daemon's memory.
constexpr size_t capture_limit = 8 << 20;

// How many of the last started processes are remembered as the daemon's own: the notices of
// the kernel's ruleset changes are read between two jobs of the event loop, so a rebuild of a
// large household (two commands per device and family) must still be remembered whole when
// they are read. A pid that has fallen out costs one layout check, nothing more.
constexpr size_t started_process_memory = 4096;

// strerror_r comes in two flavours; both are thread-safe, unlike strerror for unknown codes.
[[maybe_unused]] const char* pick_error_text(int, const char* buffer) {
  return buffer;
}
[[maybe_unused]] const char* pick_error_text(const char* text, const char*) {
  return text;
}

struct ErrorText {
  char buffer[128];
  explicit ErrorText(int code)
      : text(pick_error_text(strerror_r(code, buffer, sizeof buffer), buffer)) {}
  const char* text;
};

// The signals that the daemon ignores: an ignored signal stays ignored across exec, and
// iptables must start with the defaults. Caught ones go back to the default with the exec itself.
constexpr int ignored_by_daemon[] = {SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};

// What the child of a spawn does, all prepared before the vfork: the child only makes system
// calls with it, on memory that it shares with the suspended parent.
struct ChildPlan {
  const char* program;
  char* const* argv;
  // What becomes standard input, output and error; -1 keeps the daemon's own. A descriptor the
  // child would find closed is never left so: a program then opens its next file (iptables-nft
  // its netlink socket) as that number and writes its error text into it.
  int standard[3];
  int null_fd;    // the null device, for a standard descriptor the daemon itself has closed
  int status_fd;  // where a failed exec writes its errno; closed by a successful one
};

// A child that cannot become the program tells the parent why, and ends.
[[noreturn]] void give_up(int status_fd) {
  int error = errno;
  ssize_t ignored = write(status_fd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

// Whether the child would find standard descriptor `fd` open after the exec.
bool open_across_exec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && !(flags & FD_CLOEXEC);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  for (int sig : ignored_by_daemon) sigaction(sig, &defaults, nullptr);
  // The daemon's handlers only record a signal (a flag, a byte on the wake-up pipe): one that
  // runs here before the exec records a signal that the process group got in any case.
  sigset_t empty;
  sigemptyset(&empty);
  pthread_sigmask(SIG_SETMASK, &empty, nullptr);
  int status_fd = plan.status_fd;
  int source[3];
  for (int fd = 0; fd < 3; ++fd)
    source[fd] = plan.standard[fd] >= 0 ? plan.standard[fd]
                 : open_across_exec(fd) ? -1
                                        : plan.null_fd;
  // A daemon with a standard descriptor closed gets the runner's own descriptors there: each is
  // moved above 2 first, so that no dup2 below overwrites one that is still to be placed.
  for (int* fd : {&source[0], &source[1], &source[2], &status_fd}) {
    if (*fd < 0 || *fd > STDERR_FILENO) continue;
    int moved = fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) give_up(status_fd);
    *fd = moved;
  }
  for (int fd = 0; fd < 3; ++fd)
    if (source[fd] >= 0 && dup2(source[fd], fd) < 0) give_up(status_fd);
  execve(plan.program, plan.argv, environ);
  give_up(status_fd);
}

// vfork instead of posix_spawn: glibc's posix_spawn resets every one of the 64 signals in the
// child, a system call or two each, which costs some 80 µs here on every rule; the daemon
// knows which of its signals need it. All signals stay blocked in the parent until the child
// has exec'd, so none of the daemon's handlers runs on the stack it lends the child.
pid_t start_child(const ChildPlan& plan, int* error) {
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = vfork();
  if (pid == 0) run_child(plan);
  *error = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return pid;
}

// The errno that a child wrote before it gave up on its exec; 0 when the exec went through.
int exec_error(int status_fd) {
  int error = 0;
  ssize_t got;
  do {
    got = read(status_fd, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

int report_spawn_failure(const char* command, int error) {
  log_message(3, "Error spawning: %s: %s\n", command, ErrorText(error).text);
  return -1;
}

int exit_result(int status, const char* command) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Whatever the program meant to do may be half done: its callers must not take it as done.
  log_message(3, "Command \"%s\" ended by signal %d\n", command, WTERMSIG(status));
  return 1;
}

int wait_for(pid_t pid, const char* command) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    log_message(3, "Error waiting for %s: %s\n", command, ErrorText(errno).text);
    return -1;
  }
  return exit_result(status, command);
}

// A signal must not shorten the pause: the handlers of the daemon only record it.
void pause_ms(int ms) {
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The ring of started pids. The daemon starts them from its loop alone, but the runner stays
// callable from any thread (a tool, a test), so the ring keeps its lock.
class StartedPids {
 public:
  void add(pid_t pid) {
    std::lock_guard<std::mutex> guard(lock_);
    pids_[next_++ % started_process_memory] = pid;
  }
  bool has(pid_t pid) {
    if (pid <= 0) return false;
    std::lock_guard<std::mutex> guard(lock_);
    return std::find(std::begin(pids_), std::end(pids_), pid) != std::end(pids_);
  }

 private:
  std::mutex lock_;
  pid_t pids_[started_process_memory] = {};
  size_t next_ = 0;
};

std::atomic<unsigned long> refused_captures{0};

StartedPids& started_pids() {
  static StartedPids pids;
  return pids;
}

// Where a program name is found on the search path, as posix_spawnp would find it. Kept for
// the search path it was found on: every run of iptables would otherwise try each directory
// before its own, at about 20 µs a failed exec. Not found: the name itself, so that the spawn
// reports it as before.
std::string program_path(const char* name) {
  static std::mutex lock;
  static std::string cached_for_path;
  static std::map<std::string, std::string> cache;
  if (std::strchr(name, '/')) return name;
  const char* path = getenv("PATH");
  std::string search = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::lock_guard<std::mutex> guard(lock);
  if (search != cached_for_path) {
    cache.clear();
    cached_for_path = search;
  }
  auto found = cache.find(name);
  if (found != cache.end()) return found->second;
  std::string result = name, not_executable;
  for (size_t start = 0; start <= search.size();) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      result = candidate;
      not_executable.clear();
      break;
    }
    // As the search of posix_spawnp: a file found but not executable gives EACCES in the end.
    if (not_executable.empty() && access(candidate.c_str(), F_OK) == 0) not_executable = candidate;
    start = end + 1;
  }
  if (!not_executable.empty()) return not_executable;
  // Only what was found is kept: a program installed later is still found then.
  if (result != name) cache[name] = result;
  return result;
}

// Both ends of a pipe (when wanted), closed on every path.
struct Pipe {
  explicit Pipe(bool wanted = true) : error(wanted && pipe2(fd, O_CLOEXEC) != 0 ? errno : 0) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int fd[2] = {-1, -1};
  int error;
  ~Pipe() {
    for (int end : fd)
      if (end >= 0) close(end);
  }
};

// Everything the child writes, up to `limit` bytes; the rest is read and dropped, so that the
// child never blocks on a full pipe. False when there was more than `limit`.
bool read_all(int fd, std::string* out, size_t limit) {
  char chunk[4096];
  bool whole = true;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return whole;
    size_t room = limit - std::min(limit, out->size());
    out->append(chunk, std::min(room, static_cast<size_t>(n)));
    whole = whole && static_cast<size_t>(n) <= room;
  }
}

// The null device, opened for one spawn and closed on every path.
struct NullDevice {
  NullDevice() : fd(open("/dev/null", O_RDWR | O_CLOEXEC)), error(fd < 0 ? errno : 0) {}
  NullDevice(const NullDevice&) = delete;
  NullDevice& operator=(const NullDevice&) = delete;
  ~NullDevice() {
    if (fd >= 0) close(fd);
  }
  int fd;
  int error;
};

// `output`: the child's standard output goes there (and nothing is logged of a run that only
// reads); otherwise it inherits the daemon's. `input_fd`, when not -1, is its standard input;
// otherwise it reads the null device, as rule commands read nothing.
// A quiet child's own lines go to the null device; with -D the daemon's lines about it stay
// off standard error with them. The system log gets those either way.
bool lines_visible(int quiet, bool capturing) {
  return !(quiet && settings.debug_to_stderr) && !capturing;
}

// The daemon's own runner: real processes. start returns once the child has become the program
// (or failed to), without waiting for its end; a watched one gets a pidfd for the loop.
class ProcessRunner final : public CommandRunner {
 public:
  bool start(const CommandRequest& request, RunningCommand* running) override {
    const char* command = request.command;
    Pipe status;
    if (status.error) return report_spawn_failure(command, status.error), false;
    Pipe pipe(request.output != nullptr);
    if (pipe.error) return report_spawn_failure(command, pipe.error), false;
    NullDevice null;
    if (null.error) return report_spawn_failure(command, null.error), false;

    std::string program = program_path(request.argv[0]);
    ChildPlan plan{program.c_str(),
                   request.argv,
                   {request.input_fd >= 0 ? request.input_fd : null.fd, pipe.fd[1],
                    request.quiet ? null.fd : -1},
                   null.fd,
                   status.fd[1]};
    int error = 0;
    pid_t pid = start_child(plan, &error);
    if (pid < 0) return report_spawn_failure(command, error), false;
    started_pids().add(pid);
    close(status.fd[1]);
    status.fd[1] = -1;
    if (request.output) {
      close(pipe.fd[1]);
      pipe.fd[1] = -1;
      if (!read_all(pipe.fd[0], request.output, capture_limit))
        log_message(3, "Output of %s cut at %zu bytes\n", command, capture_limit);
    }
    running->exec_error = exec_error(status.fd[0]);
    running->id = pid;
    // Without a pidfd (a kernel before 5.3) the caller waits for it at once, as before.
    running->end_fd = request.watched ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    return true;
  }

  int end(RunningCommand& running, const char* command) override {
    int result = wait_for(static_cast<pid_t>(running.id), command);
    if (running.end_fd >= 0) close(running.end_fd);
    running.end_fd = -1;
    return result;
  }
};

ProcessRunner the_process_runner;
std::atomic<CommandRunner*> installed_runner{&the_process_runner};

CommandRunner& current_runner() {
  return *installed_runner.load();
}

// Starts a command through the runner in use; its "Executing command" line first, unless it
// was written when the command was queued (`announced`), in the order of the commands, so that
// the log reads as if each had run then.
bool start_command(CommandRunner& runner, const CommandRequest& request, bool announced,
                   RunningCommand* running) {
  if (!announced && lines_visible(request.quiet, request.output != nullptr))
    log_message(7, "Executing command %s\n", request.command);
  return runner.start(request, running);
}

// What a run's end gives: the program's status, or 1 when it never became the program.
int conclude(const RunningCommand& running, int result, const char* command, bool visible) {
  if (running.exec_error == 0) return result;
  if (visible)
    log_message(3, "Error executing %s: %s\n", command, ErrorText(running.exec_error).text);
  return 1;
}

int spawn_once(const char* command, int quiet, char* const* argv, std::string* output,
               int input_fd = -1) {
  CommandRunner& runner = current_runner();
  RunningCommand running;
  if (!start_command(runner, {command, argv, input_fd, quiet, output, false}, false, &running))
    return -1;
  return conclude(running, runner.end(running, command), command,
                  lines_visible(quiet, output != nullptr));
}

// `input` in a file in memory rather than a pipe: the child reads it at its own pace, and a
// retry reads it again from the start. -1 when it cannot be made (logged).
int memory_file(const char* command, const std::string& input) {
  int fd = memfd_create("qeld-input", MFD_CLOEXEC);
  if (fd < 0) return report_spawn_failure(command, errno);
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = errno;
      close(fd);
      return report_spawn_failure(command, error);
    }
    done += static_cast<size_t>(n);
  }
  return fd;
}

std::vector<char*> argument_vector(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs the prepared argument vector again while the program reports a resource problem.
int spawn_with_retries(const char* command, int quiet, char* const* argv, int input_fd) {
  for (int attempt = 1;; ++attempt) {
    if (input_fd >= 0) lseek(input_fd, 0, SEEK_SET);
    int status = spawn_once(command, quiet, argv, nullptr, input_fd);
    if (status != resource_problem_status) return status;
    if (attempt == total_tries) {
      log_message(3, "Giving up on %s: status %d after %d tries\n", command, status, attempt);
      return status;
    }
    int pause = retry_pauses_ms[attempt - 1];
    log_message(6, "Command %s gave status %d (resource problem), try %d of %d in %d ms\n", command,
                status, attempt + 1, total_tries, pause);
    pause_ms(pause);
  }
}

}  // namespace

std::vector<std::string> split_words(const char* text) {
  std::vector<std::string> words;
  const char* separators = " \t\r\n";
  const char* p = text;
  while (*p) {
    p += strspn(p, separators);
    size_t length = strcspn(p, separators);
    if (length > 0) words.emplace_back(p, length);
    p += length;
  }
  return words;
}

namespace {

int run_family_rule_v(Family family, int quiet, const char* format, va_list args) {
  char rule[rule_buffer_size];
  int length = vsnprintf(rule, sizeof rule, format, args);
  if (length < 0 || length >= rule_buffer_size) {
    // A cut rule would be a different rule: refuse it whole.
    log_message(3, "Rule text too long, not run: %.*s...\n", quoted_start_length, rule);
    return -1;
  }
  char command[rule_buffer_size];
  length = snprintf(command, sizeof command, "%s %s", rule_program(family), rule);
  if (length < 0 || length >= rule_buffer_size) {
    log_message(3, "Command text too long, not run: %.*s...\n", quoted_start_length, command);
    return -1;
  }
  return spawn_and_wait(command, quiet);
}

}  // namespace

const char* rule_program(Family family) {
  return family == Family::ipv6 ? "ip6tables" : "iptables";
}

int run_rule(int quiet, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int status = run_family_rule_v(Family::ipv4, quiet, format, args);
  va_end(args);
  return status;
}

int run_family_rule(Family family, int quiet, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int status = run_family_rule_v(family, quiet, format, args);
  va_end(args);
  return status;
}

int spawn_and_wait(const char* command, int quiet) {
  if (strlen(command) >= static_cast<size_t>(rule_buffer_size)) {
    log_message(3, "Command text too long, not run: %.*s...\n", quoted_start_length, command);
    return -1;
  }
  std::vector<std::string> words = split_words(command);
  if (words.empty()) return report_spawn_failure(command, EINVAL);
  if (queueing_scopes > 0) {
    queue_instead(command, quiet);
    return 0;
  }
  std::vector<char*> argv = argument_vector(words);
  finish_queued_commands();  // nothing queued before it may come after it
  return spawn_with_retries(command, quiet, argv.data(), -1);
}

int capture_output(const char* command, std::string* output) {
  output->clear();
  std::vector<std::string> words = split_words(command);
  if (words.empty()) return report_spawn_failure(command, EINVAL);
  std::vector<char*> argv = argument_vector(words);
  finish_queued_commands();  // a listing shows what every queued command did
  int status = spawn_once(command, 1, argv.data(), output);
  if (status == resource_problem_status) ++refused_captures;
  return status;
}

unsigned long capture_refusals() {
  return refused_captures.load();
}

bool started_recently(pid_t pid) {
  return started_pids().has(pid);
}

CommandRunner* use_command_runner(CommandRunner* runner) {
  CommandRunner* previous = installed_runner.exchange(runner ? runner : &the_process_runner);
  return previous == &the_process_runner ? nullptr : previous;
}

CommandRunner& process_runner() {
  return the_process_runner;
}

std::string restore_command(Family family) {
  return std::string(rule_program(family)) + "-restore --noflush";
}

int run_with_input(const char* command, const std::string& input) {
  std::vector<std::string> words = split_words(command);
  if (words.empty()) return report_spawn_failure(command, EINVAL);
  std::vector<char*> argv = argument_vector(words);
  int fd = memory_file(command, input);
  if (fd < 0) return -1;
  finish_queued_commands();
  int status = spawn_with_retries(command, 1, argv.data(), fd);
  close(fd);
  return status;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Commands that the event loop runs without waiting: one lane per family, each running the
// front of its line while the rest wait their turn, so that a family's rules keep their order.
// How many batches fell back to their single rules so far (see failed_batches).
std::atomic<unsigned long> batches_failed{0};

// One command of a batch, run in its place when the batch fails.
struct Single {
  std::string command;
  int quiet = 0;
};

class CommandLanes {
 public:
  JobId add(Family family, std::string command, const std::string* input,
            std::function<void(int)> done, std::vector<Single> singles = {},
            const char* what = nullptr, int quiet = 0) {
    std::vector<std::string> words = split_words(command.c_str());
    if (words.empty()) {
      report_spawn_failure(command.c_str(), EINVAL);
      return 0;
    }
    Job job;
    job.id = next_id_++;
    job.command = std::move(command);
    job.words = std::move(words);
    job.done = std::move(done);
    job.singles = std::move(singles);
    job.what = what;
    job.quiet = input ? 1 : quiet;  // a restore's own lines go to the null device
    if (lines_visible(job.quiet, false))
      log_message(7, "Executing command %s\n", job.command.c_str());
    if (input) {
      job.input = memory_file(job.command.c_str(), *input);
      if (job.input < 0) return 0;
    }
    Lane& lane = lanes_[index(family)];
    lane.jobs.push_back(std::move(job));
    JobId id = lane.jobs.back().id;
    lane.last_added = id;
    // Alone in its line and not queued by a `done` of this lane, which starts what follows.
    if (lane.jobs.size() == 1 && !lane.busy) start_front(lane);
    return id;
  }

  int fd(Family family) const {
    const Lane& lane = lanes_[index(family)];
    return lane.runner ? lane.running.end_fd : -1;
  }

  JobId last_added(Family family) const { return lanes_[index(family)].last_added; }

  // A lane's ids grow in the order of its line: everything up to the front has ended.
  bool ended(Family family, JobId id) const {
    const Lane& lane = lanes_[index(family)];
    return lane.jobs.empty() || id < lane.jobs.front().id;
  }

  bool lanes_empty() const { return lanes_[0].jobs.empty() && lanes_[1].jobs.empty(); }

  bool idle() const {
    return lanes_[0].jobs.empty() && lanes_[1].jobs.empty() && afterwards_.empty();
  }

  void after(std::function<void()> then) {
    afterwards_.push_back({{lanes_[0].last_added, lanes_[1].last_added}, std::move(then)});
  }

  // What waited for commands that have all ended now runs, in the order it was asked for.
  void run_afterwards() {
    while (!afterwards_.empty() && ended(Family::ipv4, afterwards_.front().last[0]) &&
           ended(Family::ipv6, afterwards_.front().last[1])) {
      std::function<void()> then = std::move(afterwards_.front().then);
      afterwards_.pop_front();
      then();
    }
  }

  // What has ended (its end descriptor readable, a retry due) moves on; never blocks.
  void step(SteadyClock::time_point now) {
    for (Lane& lane : lanes_) {
      if (lane.jobs.empty()) continue;
      if (lane.runner) {
        pollfd ended{lane.running.end_fd, POLLIN, 0};
        if (lane.running.end_fd >= 0 && poll(&ended, 1, 0) == 1) reap_front(lane);
      } else if (lane.retry_at != SteadyClock::time_point{} && now >= lane.retry_at) {
        start_front(lane);
      }
    }
  }

  int timeout(SteadyClock::time_point now) const {
    int wait = -1;
    for (const Lane& lane : lanes_) {
      if (lane.jobs.empty() || lane.runner || lane.retry_at == SteadyClock::time_point{})
        continue;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(lane.retry_at - now).count();
      int ms = static_cast<int>(std::max<long long>(0, left));
      wait = wait < 0 ? ms : std::min(wait, ms);
    }
    return wait;
  }

  // Every queued command to its end, waiting, retries with their pauses included.
  void finish_all() {
    if (finishing_) return;  // a `done` that ran a command at once: the lanes are on their way
    finishing_ = true;
    while (!lanes_empty()) {
      for (Lane& lane : lanes_) {
        if (lane.jobs.empty()) continue;
        if (lane.runner) {
          reap_front(lane);
        } else {
          auto left = lane.retry_at - SteadyClock::now();
          if (left > SteadyClock::duration::zero())
            pause_ms(static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(left).count()));
          start_front(lane);
        }
      }
    }
    finishing_ = false;
  }

  std::vector<JobId> take_finished() { return std::exchange(finished_, {}); }

  // A job that its caller waited for: nobody else waits for its id.
  void forget_finished(JobId id) {
    finished_.erase(std::remove(finished_.begin(), finished_.end(), id), finished_.end());
  }

 private:
  struct Job {
    JobId id = 0;
    std::string command;
    std::vector<std::string> words;
    int input = -1;  // a file in memory that a restore reads, from its start on every try
    int attempt = 1;
    int quiet = 0;
    std::function<void(int)> done;
    // A batch's single commands, run one by one in its place when the batch fails; `next`
    // counts those started. `what` names them in the warning.
    std::vector<Single> singles;
    size_t next = 0;
    const char* what = nullptr;
  };
  struct Lane {
    std::deque<Job> jobs;  // the front one runs, or waits for its retry
    CommandRunner* runner = nullptr;  // what started the front one while it runs
    RunningCommand running;
    SteadyClock::time_point retry_at{};
    JobId last_added = 0;
    bool busy = false;  // in start_front or reap_front, which start the next job themselves
  };

  struct Busy {
    explicit Busy(Lane& lane) : lane_(lane), was_(lane.busy) { lane.busy = true; }
    ~Busy() { lane_.busy = was_; }
    Lane& lane_;
    bool was_;
  };

  static size_t index(Family family) { return family == Family::ipv6 ? 1 : 0; }

  void start_front(Lane& lane) {
    Busy busy(lane);
    for (;;) {
      if (lane.jobs.empty() || lane.runner) return;
      Job& job = lane.jobs.front();
      lane.retry_at = {};
      std::vector<char*> argv = argument_vector(job.words);
      if (job.input >= 0) lseek(job.input, 0, SEEK_SET);
      // Announced when queued; the singles of a failed batch when they start, as they are
      // decided then.
      CommandRunner& runner = current_runner();
      lane.running = {};
      if (!start_command(runner,
                         {job.command.c_str(), argv.data(), job.input, job.quiet, nullptr, true},
                         job.next == 0 && job.attempt == 1, &lane.running)) {
        complete_front(lane, -1);
        continue;
      }
      lane.runner = &runner;
      // Nothing for the loop to wait on: the command is waited for here.
      if (lane.running.end_fd < 0) reap_front(lane);  // which starts what follows
      return;
    }
  }

  void reap_front(Lane& lane) {
    Busy busy(lane);
    Job& job = lane.jobs.front();
    const char* command = job.command.c_str();
    int status = conclude(lane.running, lane.runner->end(lane.running, command), command,
                          lines_visible(job.quiet, false));
    lane.runner = nullptr;
    if (status == resource_problem_status && job.attempt < total_tries) {
      int pause = retry_pauses_ms[job.attempt - 1];
      log_message(6, "Command %s gave status %d (resource problem), try %d of %d in %d ms\n",
                  job.command.c_str(), status, job.attempt + 1, total_tries, pause);
      ++job.attempt;
      lane.retry_at = SteadyClock::now() + std::chrono::milliseconds(pause);
      return;
    }
    if (status == resource_problem_status)
      log_message(3, "Giving up on %s: status %d after %d tries\n", job.command.c_str(), status,
                  job.attempt);
    bool batch_failed = job.next == 0 && !job.singles.empty() && status != 0;
    if (batch_failed) ++batches_failed;
    if (batch_failed)
      log_message(4, "%s gave status %d for %zu %s: one at a time\n", job.command.c_str(), status,
                  job.singles.size(), job.what);
    if ((batch_failed || job.next > 0) && job.next < job.singles.size()) {
      // Each single has its own result and lines, as a change run at once has; the job ends
      // with the last of them.
      if (job.input >= 0) close(job.input);
      job.input = -1;
      Single& single = job.singles[job.next++];
      job.command = std::move(single.command);
      job.words = split_words(job.command.c_str());
      job.attempt = 1;
      job.quiet = single.quiet;
      start_front(lane);
      return;
    }
    complete_front(lane, status);
    start_front(lane);
  }

  void complete_front(Lane& lane, int status) {
    Job job = std::move(lane.jobs.front());
    lane.jobs.pop_front();
    if (job.input >= 0) close(job.input);
    finished_.push_back(job.id);
    if (job.done) job.done(status);
  }

  struct Afterwards {
    JobId last[2];  // what each lane had queued when it was asked for
    std::function<void()> then;
  };

  Lane lanes_[2];
  std::deque<Afterwards> afterwards_;
  JobId next_id_ = 1;
  std::vector<JobId> finished_;
  bool finishing_ = false;
};

CommandLanes& lanes() {
  static CommandLanes queued;
  return queued;
}

void queue_instead(const char* command, int quiet) {
  Family family = std::strncmp(command, "ip6tables", 9) == 0 ? Family::ipv6 : Family::ipv4;
  lanes().add(family, command, nullptr, {}, {}, nullptr, quiet);
}

}  // namespace

QueueCommands::QueueCommands() {
  ++queueing_scopes;
}

QueueCommands::~QueueCommands() {
  --queueing_scopes;
}

bool commands_are_queued() {
  return queueing_scopes > 0;
}

JobId queue_rule(Family family, const std::string& rule, std::function<void(int)> done) {
  std::string command = std::string(rule_program(family)) + " " + rule;
  if (command.size() >= static_cast<size_t>(rule_buffer_size)) {
    log_message(3, "Command text too long, not run: %.*s...\n", quoted_start_length,
                command.c_str());
    return 0;
  }
  return lanes().add(family, std::move(command), nullptr, std::move(done));
}

JobId queue_with_input(Family family, const std::string& command, std::string input,
                       std::function<void(int)> done) {
  return lanes().add(family, command, &input, std::move(done));
}

JobId queue_batch(Family family, const std::string& command, std::string input,
                  const std::vector<std::string>& rules) {
  std::vector<BatchRule> batch;
  for (const std::string& rule : rules) batch.push_back({rule, 0});
  return queue_rules(family, command, std::move(input), batch, "mark rules", false);
}

JobId queue_rules(Family family, const std::string& command, std::string input,
                  const std::vector<BatchRule>& rules, const char* what, bool announce) {
  std::vector<Single> singles;
  for (const BatchRule& rule : rules) {
    std::string single = std::string(rule_program(family)) + " " + rule.text;
    if (single.size() >= static_cast<size_t>(rule_buffer_size)) {
      log_message(3, "Command text too long, not run: %.*s...\n", quoted_start_length,
                  single.c_str());
      continue;
    }
    if (announce && lines_visible(rule.quiet, false))
      log_message(7, "Executing command %s\n", single.c_str());
    singles.push_back({std::move(single), rule.quiet});
  }
  return lanes().add(family, command, &input, {}, std::move(singles), what);
}
void run_rules(Family family, const std::string& command, std::string input,
               const std::vector<BatchRule>& rules, const char* what) {
  JobId job = queue_rules(family, command, std::move(input), rules, what, true);
  if (commands_are_queued()) return;
  lanes().finish_all();
  lanes().forget_finished(job);
}

JobId last_queued_command(Family family) {
  return lanes().last_added(family);
}

bool queued_command_ended(Family family, JobId job) {
  return lanes().ended(family, job);
}

int queued_command_fd(Family family) {
  return lanes().fd(family);
}

std::vector<JobId> run_queued_commands(std::chrono::steady_clock::time_point now) {
  lanes().step(now);
  lanes().run_afterwards();
  return lanes().take_finished();
}

void after_queued_commands(std::function<void()> then) {
  if (queued_commands_idle()) return then();
  lanes().after(std::move(then));
}

int queued_commands_timeout(std::chrono::steady_clock::time_point now) {
  return lanes().timeout(now);
}

bool queued_commands_idle() {
  return lanes().idle();
}

void finish_queued_commands() {
  lanes().finish_all();
}

void settle_queued_commands() {
  while (!queued_commands_idle()) {
    lanes().finish_all();
    lanes().run_afterwards();
  }
}

unsigned long failed_batches() {
  return batches_failed;
}
