#pragma once

#include <string>
#include <string_view>
#include <vector>

// Where the application server's file requests may read: the client key
// FILEREQUESTROOTS lists directories, and a requested file is served only
// when its resolved path (symbolic links and ".." followed) lies inside one
// of them. Without the key every readable file is served.
//
// The key's value: directories separated by ";". Blanks around an entry are
// dropped and empty entries skipped. An entry in double quotes is taken as
// written between the quotes, so it may hold ";" or keep blanks at its
// ends; nothing but blanks may follow its closing quote. A root should be
// an absolute path naming a directory; symbolic links in it are followed.
//
//   FILEREQUESTROOTS=/srv/www/shop/files;/srv/shared;"/srv/odd;name"

// The entries of a FILEREQUESTROOTS value, in order. False when an entry is
// malformed (an unclosed quote, or text after a closing quote); that entry
// is left out and the others are still returned.
bool parseFileRequestRoots(std::string_view value,
                           std::vector<std::string>* roots);

// True when the resolved path lies strictly inside the resolved root: the
// root followed by a separator starts it. Both are absolute paths without
// "." or ".." components and without a trailing separator (except the root
// "/" itself), as path resolution gives them.
bool pathInsideRoot(std::string_view resolvedPath,
                    std::string_view resolvedRoot);

// The path as it may go into a log line: bytes below 0x20 and 0x7F become
// \xNN, so a path from the peer cannot forge or break lines.
std::string printablePath(std::string_view path);

// The confinement of one client's file requests.
class FileRequestRoots {
 public:
  // Not confined: every file is admitted.
  FileRequestRoots() = default;
  // Confined to the given directories, resolved when the first path is
  // judged: most answers ask for no file, and pay nothing for the roots. An
  // entry that does not resolve to an existing directory (or is not
  // absolute) admits nothing; with no usable entry nothing is admitted at
  // all.
  static FileRequestRoots confinedTo(const std::vector<std::string>& roots);

  bool confined() const { return confined_; }
  // True when not confined, or when the resolved path lies inside one of
  // the resolved roots.
  bool admits(std::string_view resolvedPath) const;

 private:
  bool confined_ = false;
  // The roots as given, until they are resolved into resolved_.
  mutable std::vector<std::string> roots_;
  mutable std::vector<std::string> resolved_;
};
