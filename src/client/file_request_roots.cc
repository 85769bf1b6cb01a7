/*
 * Parses the FILEREQUESTROOTS value into root entries, tests resolved paths against resolved
 * roots, and escapes control bytes for log lines. confinedTo keeps the entries as written; the
 * first admits() call resolves them through resolveDirectory into resolved_ and empties roots_, so
 * later calls only compare prefixes with pathInsideRoot. Entries that fail to resolve are dropped
 * at that point, so a confinement left with none admits nothing.
 */
#include "client/file_request_roots.h"

#include <cstdio>

#include "client/local_file.h"
#include "wire/number_text.h"

bool parseFileRequestRoots(std::string_view value,
                           std::vector<std::string>* roots) {
  // Cleared first, so an unclosed quote returns false holding only the earlier entries:
  // "/x;\"/srv/a;/y" gives {"/x"}.
  roots->clear();
  bool wellFormed = true;
  size_t i = 0;
  const size_t n = value.size();
  while (i < n) {
    while (i < n && IsWhiteSpace(value[i], WhiteSpace::kBlank)) ++i;
    if (i == n) break;
    if (value[i] == ';') {
      ++i;
      continue;
    }

    std::string entry;
    if (value[i] == '"') {
      const size_t close = value.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      entry.assign(value.substr(i + 1, close - i - 1));
      i = close + 1;
      while (i < n && IsWhiteSpace(value[i], WhiteSpace::kBlank)) ++i;
      // Text after the closing quote spoils only this entry: it is emptied and the skip below
      // moves on to the next ';'.
      if (i < n && value[i] != ';') {
        wellFormed = false;
        entry.clear();
      }
    } else {
      size_t end = i;
      while (end < n && value[end] != ';') ++end;
      size_t last = end;
      // Only trailing blanks are trimmed here; leading ones were skipped at the top of the loop.
      while (last > i && IsWhiteSpace(value[last - 1], WhiteSpace::kBlank)) {
        --last;
      }
      entry.assign(value.substr(i, last - i));
      i = end;
    }
    // Past the separator (or the rest of a malformed entry).
    while (i < n && value[i] != ';') ++i;
    // Empty entries, such as a quoted "" or a spoiled one, are never kept.
    if (!entry.empty()) roots->push_back(std::move(entry));
  }
  return wellFormed;
}

bool pathInsideRoot(std::string_view resolvedPath,
                    std::string_view resolvedRoot) {
  // The path must be longer than the root, so a root never admits itself.
  if (resolvedRoot.empty() || resolvedPath.size() <= resolvedRoot.size()) {
    return false;
  }
  if (!resolvedPath.starts_with(resolvedRoot)) return false;
  // "/" already ends with the separator; any other root must be followed
  // by one, so /srv/a admits /srv/a/x but not /srv/ab/x.
  return resolvedRoot.back() == '/' || resolvedPath[resolvedRoot.size()] == '/';
}

std::string printablePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

FileRequestRoots FileRequestRoots::confinedTo(
    const std::vector<std::string>& roots) {
  FileRequestRoots confinement;
  confinement.confined_ = true;
  confinement.roots_ = roots;
  return confinement;
}

bool FileRequestRoots::admits(std::string_view resolvedPath) const {
  if (!confined_) return true;
  // Does work only on the first call: roots_ is emptied below, so later calls resolve nothing.
  for (const std::string& root : roots_) {
    std::string resolved;
    if (resolveDirectory(root.c_str(), &resolved)) {
      resolved_.push_back(std::move(resolved));
    }
  }
  roots_.clear();
  for (const std::string& root : resolved_) {
    if (pathInsideRoot(resolvedPath, root)) return true;
  }
  return false;
}
