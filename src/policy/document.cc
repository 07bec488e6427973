#include "policy/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/settings.h"

namespace {

// A file at the limit takes sixteen reads; the buffer sits on the stack of either thread.
constexpr std::size_t read_chunk_size = 64 * 1024;

struct TokenerFree {
  void operator()(json_tokener* t) const { json_tokener_free(t); }
};

struct Descriptor {
  int fd;
  ~Descriptor() { close(fd); }
};

std::string too_large() {
  return "larger than the limit of " + std::to_string(profile_file_limit) + " bytes";
}

// Why a file of this kind and size is refused before its bytes are read, or "".
std::string refusal_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) {
    return static_cast<std::size_t>(st.st_size) > profile_file_limit ? too_large() : "";
  }
  const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISCHR(st.st_mode)  ? "a character device"
                     : S_ISBLK(st.st_mode)  ? "a block device"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "of an unknown kind";
  return std::string("not a regular file but ") + kind;
}

// The read after `stat` of the path gave `st`, or failed with `stat_error`. The path is opened
// only when it names a regular file within the limit, and checked once more after opening, as
// it may name another file by then; O_NONBLOCK keeps a FIFO put there meanwhile from blocking.
ProfileRead read_stated(const std::string& path, int stat_error, const struct stat& st) {
  ProfileRead out;
  if (stat_error != 0) {
    out.open_error = stat_error;
    return out;
  }
  out.problem = refusal_of(st);
  if (!out.problem.empty()) return out;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.open_error = errno;
    return out;
  }
  Descriptor file{fd};
  struct stat opened {};
  if (fstat(fd, &opened) != 0) {
    out.problem = std::string("cannot examine it: ") + std::strerror(errno);
    return out;
  }
  out.problem = refusal_of(opened);
  if (!out.problem.empty()) return out;
  try {
    out.text.reserve(static_cast<std::size_t>(opened.st_size));
    // One byte past the limit tells a file that grew since fstat.
    char chunk[read_chunk_size];
    while (out.text.size() <= profile_file_limit) {
      std::size_t want = std::min(sizeof chunk, profile_file_limit + 1 - out.text.size());
      ssize_t got = read(fd, chunk, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        out.problem = std::string("cannot read it: ") + std::strerror(errno);
        break;
      }
      if (got == 0) break;
      out.text.append(chunk, static_cast<std::size_t>(got));
    }
  } catch (const std::bad_alloc&) {
    out.problem = "no memory to read it";
  }
  if (out.problem.empty() && out.text.size() > profile_file_limit) out.problem = too_large();
  if (!out.problem.empty()) out.text.clear();
  return out;
}

// What tells one version of the file from another without reading it.
struct Identity {
  int stat_error = 0;  // a stat that failed; nothing else is known then
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};
};

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool operator==(const Identity& a, const Identity& b) {
  if (a.stat_error != 0 || b.stat_error != 0) return a.stat_error == b.stat_error;
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

Identity identify(const std::string& path, struct stat* st) {
  Identity id;
  if (stat(path.c_str(), st) != 0) {
    id.stat_error = errno;
    return id;
  }
  id.device = st->st_dev;
  id.inode = st->st_ino;
  id.size = st->st_size;
  id.modified = st->st_mtim;
  id.changed = st->st_ctim;
  return id;
}

struct Refusal {
  int open_error = 0;
  std::string reason;  // why, for a file that was opened
};

// All below under state_lock.
std::mutex state_lock;
ProfileDocument in_force;
ProfileIndex in_force_index;  // of in_force, built as it goes into force
std::optional<Identity> last_read;  // the file when it was last read, whether it loaded or not
bool read_again = false;            // see look()
std::optional<std::pair<Identity, std::string>> last_logged;
std::string current_problem;  // why the file as it is now is refused; empty when it is in force
time_t loaded_at = 0;         // when the document in force was read

// Reads and parses the file; a document that loads goes into force.
std::optional<Refusal> read_and_parse(const std::string& path, const Identity& id,
                                      const struct stat& st) {
  ProfileRead read = read_stated(path, id.stat_error, st);
  if (read.open_error != 0) return Refusal{read.open_error, ""};
  if (!read.problem.empty()) return Refusal{0, read.problem};
  ParsedProfile parsed = parse_profile_text(read.text);
  if (!parsed.document) {
    if (!parsed.syntax_error) return Refusal{0, parsed.problem};
    return Refusal{0, "syntax error at line " + std::to_string(parsed.line) + ", column " +
                          std::to_string(parsed.column) + ": " + parsed.problem};
  }
  in_force = std::move(parsed.document);
  in_force_index = index_profiles(in_force.get());
  return std::nullopt;
}

// Reads the file again when its identity differs from the last read's; a document that loads
// goes into force. Returns why the file was refused when it was read and refused.
std::optional<Refusal> look(const std::string& path) {
  struct timespec began {};
  clock_gettime(CLOCK_REALTIME_COARSE, &began);
  struct stat st {};
  Identity id = identify(path, &st);
  if (last_read && *last_read == id && !read_again) return std::nullopt;
  last_read = id;
  // Time stamps advance in clock ticks: another change within the tick of the one just seen
  // would keep the identity. A file changed no earlier than this look began is read once more
  // at the next look, until a look begins in a later tick.
  read_again = id.stat_error == 0 &&
               (id.changed.tv_sec > began.tv_sec ||
                (id.changed.tv_sec == began.tv_sec && id.changed.tv_nsec >= began.tv_nsec));

  std::optional<Refusal> refusal = read_and_parse(path, id, st);
  if (refusal) {
    current_problem =
        refusal->open_error != 0 ? std::strerror(refusal->open_error) : refusal->reason;
    return refusal;
  }
  current_problem.clear();
  loaded_at = time(nullptr);
  last_logged.reset();
  log_message(7, "Loaded profile file %s.\n", path.c_str());
  return std::nullopt;
}

std::string refusal_text(const std::string& path, const Refusal& refusal) {
  return "Refusing profile file " + path + ": " + refusal.reason;
}

}  // namespace

ProfileRead read_profile_file(const std::string& path) {
  struct stat st {};
  int stat_error = stat(path.c_str(), &st) == 0 ? 0 : errno;
  return read_stated(path, stat_error, st);
}

ParsedProfile parse_profile_text(const std::string& text) {
  ParsedProfile out;
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
    out.problem = "the file holds no document";
    return out;
  }
  std::unique_ptr<json_tokener, TokenerFree> tokener(json_tokener_new());
  if (!tokener) {
    out.problem = "no memory to parse it";
    return out;
  }
  // Up to the first zero byte, as the text were a C string: what follows a document is ignored.
  ProfileDocument root(json_tokener_parse_ex(tokener.get(), text.c_str(), -1));
  enum json_tokener_error error = json_tokener_get_error(tokener.get());
  out.end = std::min(json_tokener_get_parse_end(tokener.get()), text.size());
  for (std::size_t i = 0; i < out.end; ++i) {
    if (text[i] == '\n') {
      ++out.line;
      out.column = 1;
    } else {
      ++out.column;
    }
  }
  if (error != json_tokener_success) {
    out.syntax_error = true;
    // The parser wants more only when it never met the end of the text.
    if (error == json_tokener_continue) error = json_tokener_error_parse_eof;
    out.problem = json_tokener_error_desc(error);
  } else if (!json_object_is_type(root.get(), json_type_object)) {
    out.problem = "the document is not an object";
  } else {
    out.document = std::move(root);
  }
  return out;
}

void load_first_document() {
  std::lock_guard<std::mutex> hold(state_lock);
  if (in_force) return;
  if (!settings.profile_path) fatal_error(std::strerror(ENOENT));
  last_read.reset();
  std::optional<Refusal> refusal = look(*settings.profile_path);
  if (!refusal) return;
  if (refusal->open_error != 0) {
    fatal_error(("Unable to open access file " + *settings.profile_path + ": " +
                 std::strerror(refusal->open_error))
                    .c_str());
  }
  fatal_error(refusal_text(*settings.profile_path, *refusal).c_str());
}

DocumentLease::DocumentLease() : lock_(state_lock) {
  if (!settings.profile_path) return;
  const std::string& path = *settings.profile_path;
  std::optional<Refusal> refusal = look(path);
  if (!refusal) return;
  // One line per version of the file: it stays refused until it changes.
  std::string line = refusal->open_error != 0 ? "Unable to open access file " + path + ".\n"
                                              : refusal_text(path, *refusal) + ".\n";
  if (last_logged && last_logged->first == *last_read && last_logged->second == line) return;
  log_message(3, "%s", line.c_str());
  last_logged.emplace(*last_read, line);
}

json_object* DocumentLease::get() const {
  return in_force.get();
}

const ProfileIndex& DocumentLease::index() const {
  return in_force_index;
}

const std::string& DocumentLease::problem() const {
  return current_problem;
}

time_t DocumentLease::loaded_at() const {
  return ::loaded_at;
}
