#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "check.h"

namespace check {

void UseConfigDirectory(const std::string& dir) {
  // The gateway's own lookup reads the variable; setting it here makes the
  // check find the file exactly as a gateway given that directory would.
  setenv("MARBLEWICK_CONFIG_DIR", dir.c_str(), 1);
}

std::string CurrentUserName() {
  const uid_t uid = geteuid();
  const passwd* entry = getpwuid(uid);
  if (entry != nullptr && entry->pw_name != nullptr) return entry->pw_name;
  return "uid " + std::to_string(uid);
}

}  // namespace check
