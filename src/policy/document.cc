// SPDX-License-Identifier: GPL-2.0-or-later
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
#include <unordered_map>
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

// One object or array open at the scanner's position.
struct Frame {
  bool object = false;
  bool expect_name = true;  // an object's next string is a member name
  std::size_t index = 0;    // an array's element being read
  std::string name;         // an object's member being read
  std::unordered_map<std::string, TextPosition> names;
};

// The place of the innermost container, in the words qel-check uses: "profiles[0].tb".
std::string place_of(const std::vector<Frame>& open) {
  std::string place;
  for (std::size_t f = 0; f + 1 < open.size(); ++f) {
    if (open[f].object)
      place += (place.empty() ? "" : ".") + open[f].name;
    else
      place += "[" + std::to_string(open[f].index) + "]";
  }
  return place;
}

// A name with escapes, decoded by the parser itself (quote character and all), so that
// "\u0061" and "a" are one name exactly when the parser takes them as one; like the parser's
// own member names it ends at a zero byte.
std::string decoded_name(json_tokener* tokener, char quote, const std::string& raw) {
  if (tokener == nullptr) return raw;
  std::string literal = quote + raw + quote;
  json_tokener_reset(tokener);
  ProfileDocument value(json_tokener_parse_ex(tokener, literal.c_str(), -1));
  if (!json_object_is_type(value.get(), json_type_string)) return raw;
  return json_object_get_string(value.get());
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
ProfileIndex in_force_index;        // of in_force, built as it goes into force
std::optional<Identity> last_read;  // the file when it was last read, whether it loaded or not
bool read_again = false;            // see look()
std::optional<std::pair<Identity, std::string>> last_logged;
std::optional<std::pair<Identity, std::string>> last_faulted;  // the faults of a loaded version
std::string current_problem;  // why the file as it is now is refused; empty when it is in force
time_t loaded_at = 0;         // when the document in force was read

// A text of the file as a log line may carry it: control characters become '?'.
std::string printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

std::string position_text(const TextPosition& at) {
  return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
}

constexpr const char* weekday_names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};

// A file full of faults must not flood the log; qel-check lists every one.
constexpr std::size_t logged_fault_limit = 10;

// What a document that goes into force says that the daemon reads otherwise than written: one
// line each, up to the limit.
std::vector<std::string> faults_of(const std::string& path, const ParsedProfile& parsed) {
  std::vector<std::string> lines;
  const std::string file = "Profile file " + path + ": ";
  for (const DuplicateKey& d : parsed.duplicates)
    lines.push_back(file + "the member \"" + printable(d.key) + "\" appears twice in " +
                    (d.object.empty() ? "the root object" : printable(d.object)) + ", at " +
                    position_text(d.first) + " and at " + position_text(d.again) +
                    "; the last one counts.\n");
  for (const InvalidBlock& b : invalid_blocks(parsed.document.get()))
    lines.push_back(file + "profile \"" + printable(b.id) + "\" has the time-block value " +
                    printable(b.value) + " in " + b.place +
                    ", which is not a whole number of half hours from 0 to " +
                    std::to_string(max_block_units) + ": that block and those before it on " +
                    weekday_names[b.weekday] + " never apply.\n");
  if (lines.size() > logged_fault_limit) {
    std::size_t more = lines.size() - logged_fault_limit;
    lines.resize(logged_fault_limit);
    lines.push_back(file + std::to_string(more) + " more such problems; qel-check " + path +
                    " lists them all.\n");
  }
  return lines;
}

// Reads and parses the file; a document that loads goes into force, and `faults` gets what it
// says that the daemon reads otherwise than written.
std::optional<Refusal> read_and_parse(const std::string& path, const Identity& id,
                                      const struct stat& st, std::vector<std::string>* faults) {
  ProfileRead read = read_stated(path, id.stat_error, st);
  if (read.open_error != 0) return Refusal{read.open_error, ""};
  if (!read.problem.empty()) return Refusal{0, read.problem};
  ParsedProfile parsed = parse_profile_text(read.text);
  if (!parsed.document) {
    if (!parsed.syntax_error) return Refusal{0, parsed.problem};
    return Refusal{0, "syntax error at line " + std::to_string(parsed.line) + ", column " +
                          std::to_string(parsed.column) + ": " + parsed.problem};
  }
  *faults = faults_of(path, parsed);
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

  std::vector<std::string> faults;
  std::optional<Refusal> refusal = read_and_parse(path, id, st, &faults);
  if (refusal) {
    current_problem =
        refusal->open_error != 0 ? std::strerror(refusal->open_error) : refusal->reason;
    return refusal;
  }
  current_problem.clear();
  loaded_at = time(nullptr);
  last_logged.reset();
  log_message(7, "Loaded profile file %s.\n", path.c_str());
  // Once per version, as the refusals: a second read of the same version says nothing new.
  std::string said;
  for (const std::string& line : faults) said += line;
  if (!said.empty() && !(last_faulted && last_faulted->first == id && last_faulted->second == said))
    for (const std::string& line : faults) log_message(3, "%s", line.c_str());
  last_faulted.emplace(id, said);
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

std::vector<DuplicateKey> duplicate_keys(const std::string& text, std::size_t end) {
  end = std::min(end, text.size());
  std::vector<DuplicateKey> found;
  std::vector<Frame> open;
  std::unique_ptr<json_tokener, TokenerFree> tokener;  // made for the first escaped name
  TextPosition at;
  std::size_t i = 0;
  auto step = [&] {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
    ++i;
  };
  while (i < end) {
    char c = text[i];
    if (c == '/' && i + 1 < end && (text[i + 1] == '*' || text[i + 1] == '/')) {
      bool block = text[i + 1] == '*';
      step();
      step();
      while (i < end && (block || text[i] != '\n')) {
        if (block && text[i] == '*' && i + 1 < end && text[i + 1] == '/') {
          step();
          step();
          break;
        }
        step();
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      TextPosition where = at;
      step();
      std::size_t from = i;
      bool escaped = false;
      while (i < end && text[i] != c) {
        if (text[i] == '\\') {
          escaped = true;
          step();
          if (i >= end) break;
        }
        step();
      }
      std::size_t to = i;
      if (i < end) step();  // the closing quote
      if (open.empty() || !open.back().object || !open.back().expect_name) continue;
      std::string raw = text.substr(from, to - from);
      if (escaped && !tokener) tokener.reset(json_tokener_new());
      Frame& object = open.back();
      object.expect_name = false;
      object.name = escaped ? decoded_name(tokener.get(), c, raw) : raw;
      auto first = object.names.emplace(object.name, where);
      if (!first.second) found.push_back({object.name, place_of(open), first.first->second, where});
      continue;
    }
    if (c == '{' || c == '[') {
      open.emplace_back();
      open.back().object = c == '{';
    } else if ((c == '}' || c == ']') && !open.empty()) {
      open.pop_back();
    } else if (c == ',' && !open.empty()) {
      if (open.back().object)
        open.back().expect_name = true;
      else
        ++open.back().index;
    }
    step();
  }
  return found;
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
    out.duplicates = duplicate_keys(text, out.end);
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
