#include "config/config_platform.h"

#include <atomic>

#include "runtime/whole_file_lock.h"

namespace {

std::atomic<ConfigResizeFunction> resizeFunction{&ChangeFileSize};

}  // namespace

bool ResizeConfigFile(int fd, int32_t length) {
  return resizeFunction.load()(fd, length);
}

ConfigResizeFunction SetConfigResizeForTesting(ConfigResizeFunction fn) {
  return resizeFunction.exchange(fn != nullptr ? fn : &ChangeFileSize);
}
