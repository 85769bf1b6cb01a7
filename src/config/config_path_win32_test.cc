#include <windows.h>

#include <string>

#include "config/config_path.h"
#include "gtest/gtest.h"

// The tests change the value under HKEY_LOCAL_MACHINE and put back what was
// there: on Windows they need an administrator, under Wine the prefix is
// the test run's own.

namespace {

constexpr char kKey[] =
    "SOFTWARE\\Harlowe Software\\MarbleWick Server 6\\configuration";

// Sets the registry value for one test and puts back what was there.
class RegistryPath {
 public:
  RegistryPath() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
      return;
    }
    keyExisted = true;
    DWORD size = 0;
    if (RegQueryValueExA(key, "Path", nullptr, &savedType, nullptr, &size) ==
        ERROR_SUCCESS) {
      saved.resize(size);
      valueExisted = RegQueryValueExA(key, "Path", nullptr, &savedType,
                                      reinterpret_cast<BYTE*>(saved.data()),
                                      &size) == ERROR_SUCCESS;
      saved.resize(size);
    }
    RegCloseKey(key);
  }
  ~RegistryPath() {
    if (!keyExisted) {
      RemoveKey();
      return;
    }
    if (valueExisted) {
      SetBytes(savedType, saved);
    } else {
      RemoveValue();
    }
  }

  // A string value, stored with its terminator as the registry editor and
  // "reg add" store it.
  void Set(const std::string& value) {
    SetBytes(REG_SZ, std::string(value.c_str(), value.size() + 1));
  }
  void SetBytes(DWORD type, const std::string& bytes) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr));
    EXPECT_EQ(ERROR_SUCCESS,
              RegSetValueExA(key, "Path", 0, type,
                             reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())));
    RegCloseKey(key);
  }
  void RemoveValue() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &key) ==
        ERROR_SUCCESS) {
      RegDeleteValueA(key, "Path");
      RegCloseKey(key);
    }
  }
  void RemoveKey() { RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKey); }

 private:
  bool keyExisted = false;
  bool valueExisted = false;
  DWORD savedType = REG_SZ;
  std::string saved;
};

TEST(ConfigPathWin32, DirectoryGetsOneBackslashAndSlashesBecomeBackslashes) {
  RegistryPath registry;
  struct Case {
    std::string path;
    const char* file;
    std::string want;
  };
  const Case kCases[] = {
      {"C:\\mw", "clients.ini", "C:\\mw\\clients.ini"},
      {"C:/Program Files/mw/conf", "clients.ini",
       "C:\\Program Files\\mw\\conf\\clients.ini"},
      {"C:\\mw\\", "clients.ini", "C:\\mw\\\\clients.ini"},
      {"C:/mw/", "clients.ini", "C:\\mw\\\\clients.ini"},
      // The file name is taken as it is.
      {"C:\\mw", "sub/x.ini", "C:\\mw\\sub/x.ini"},
      {"\\\\server\\share", "", "\\\\server\\share\\"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    registry.Set(c.path);
    MwText path;
    ASSERT_TRUE(GetConfigFilePath(c.file, path));
    EXPECT_EQ(c.want, path.cStr());
  }
}

TEST(ConfigPathWin32, ValueOf252BytesIsTheLongestTaken) {
  RegistryPath registry;
  struct Case {
    std::string path;
    bool ok;
  };
  const Case kCases[] = {
      {std::string(252, 'd'), true},
      {std::string(253, 'd'), false},
      {std::string(1000, 'd'), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path.size());
    registry.Set(c.path);
    MwText path("untouched");
    EXPECT_EQ(c.ok, GetConfigFilePath("clients.ini", path));
    EXPECT_EQ(c.ok ? c.path + "\\clients.ini" : "untouched", path.cStr());
  }
}

TEST(ConfigPathWin32, MissingOrEmptySettingFails) {
  RegistryPath registry;
  char buffer[300];
  MwText path("untouched");

  registry.Set("");
  EXPECT_FALSE(GetConfigDirectory(buffer, sizeof buffer));
  EXPECT_FALSE(GetConfigFilePath("clients.ini", path));

  registry.RemoveValue();
  EXPECT_FALSE(GetConfigDirectory(buffer, sizeof buffer));
  EXPECT_FALSE(GetConfigFilePath("clients.ini", path));

  registry.RemoveKey();
  EXPECT_FALSE(GetConfigDirectory(buffer, sizeof buffer));
  EXPECT_FALSE(GetConfigFilePath("clients.ini", path));
  EXPECT_STREQ("untouched", path.cStr());
}

TEST(ConfigPathWin32, ValueIsTakenAsStoredWhateverItsType) {
  RegistryPath registry;
  char buffer[300];
  // Not expanded.
  registry.SetBytes(REG_EXPAND_SZ, std::string("%SystemRoot%/mw\0", 16));
  ASSERT_TRUE(GetConfigDirectory(buffer, sizeof buffer));
  EXPECT_STREQ("%SystemRoot%\\mw\\", buffer);
  // Bytes without a terminator get one.
  registry.SetBytes(REG_BINARY, "D:/conf");
  ASSERT_TRUE(GetConfigDirectory(buffer, sizeof buffer));
  EXPECT_STREQ("D:\\conf\\", buffer);
}

TEST(ConfigPathWin32, DirectoryFitsTheSizeGiven) {
  RegistryPath registry;
  registry.Set("abcd");
  char buffer[8];
  // "abcd" needs 5 bytes of the size - 2 offered; with "\" it fills 6.
  EXPECT_FALSE(GetConfigDirectory(buffer, 6));
  ASSERT_TRUE(GetConfigDirectory(buffer, 7));
  EXPECT_STREQ("abcd\\", buffer);
  EXPECT_FALSE(GetConfigDirectory(buffer, 2));
  // Without its terminator "abcd" needs only the 4 bytes it has; the
  // terminator still has to fit the size - 2 bytes.
  registry.SetBytes(REG_BINARY, "abcd");
  EXPECT_FALSE(GetConfigDirectory(buffer, 6));
  ASSERT_TRUE(GetConfigDirectory(buffer, 7));
  EXPECT_STREQ("abcd\\", buffer);
}

}  // namespace
