// SPDX-License-Identifier: GPL-2.0-or-later
// The profile document in force: the last one that loaded from the profile file. A file that
// cannot be used never replaces it, and the file is read again only when it changes.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "policy/profile.h"

/// Larger files are refused unread: a real one holds a few kilobytes, and the one thread that
/// serves every request would spend seconds on each change of a huge one.
constexpr std::size_t profile_file_limit = std::size_t{1} << 20;

/// The bytes of a profile file, read as the daemon reads them: never blocking, a regular file
/// only, at most `profile_file_limit` bytes.
struct ProfileRead {
  std::string text;
  int open_error = 0;   // errno when the file could not be opened
  std::string problem;  // why the file is refused otherwise; empty when it was read
  bool refused() const { return open_error != 0 || !problem.empty(); }
};

ProfileRead read_profile_file(const std::string& path);

/// A place in a profile text: line and column, both counted from 1 (columns in bytes).
struct TextPosition {
  int line = 1;
  int column = 1;
};

/// A member name that one object of a text holds twice. The parser keeps the last value and
/// says nothing, so the daemon finds these on its own.
struct DuplicateKey {
  std::string key;     // the name as the parser reads it, escapes decoded
  std::string object;  // the object's place: "" for the root, "profiles[0]", ...
  TextPosition first;  // where the name appears first
  TextPosition again;  // where it appears again
};

/// Every repeat of a name within one object of `text` up to `end`, a text that the parser took
/// (comments, single quotes and trailing commas as it takes them). One pass over the text.
std::vector<DuplicateKey> duplicate_keys(const std::string& text, std::size_t end);

/// What the daemon makes of a profile text.
struct ParsedProfile {
  ProfileDocument document;              // the root object; null when the text is refused
  std::string problem;                   // why the text is refused; empty when it is taken
  bool syntax_error = false;             // the parser stopped at `end` on a fault of the text
  std::size_t end = 0;                   // where the parser stopped, as an offset
  int line = 1, column = 1;              // and as a line and column, both counted from 1
  std::vector<DuplicateKey> duplicates;  // of a text that is taken
};

ParsedProfile parse_profile_text(const std::string& text);

/// Start-up: loads the profile file unless a document is in force already. A file that cannot be
/// used ends the process (fatal_error) with its reason, before anything is built.
void load_first_document();

/// The document in force for the lease's lifetime; no other lease exists meanwhile, as json-c
/// writes into a document while it is read. Taking one first reads the file again if it changed.
/// Hold it for the lookup only, never while rules run.
class DocumentLease {
 public:
  DocumentLease();
  DocumentLease(const DocumentLease&) = delete;
  DocumentLease& operator=(const DocumentLease&) = delete;
  /// Null only when no document has loaded yet.
  json_object* get() const;
  /// The index of the document in force, for lookups that do not walk its profiles.
  const ProfileIndex& index() const;
  /// Why the file as it is now is refused (the document in force is then an older one); empty
  /// when the document in force is the file's content.
  const std::string& problem() const;
  /// When the document in force was read, in seconds since the epoch.
  time_t loaded_at() const;

 private:
  std::lock_guard<std::mutex> lock_;
};
