#include <cstdio>
#include <vector>

#include "check.h"
#include "config/config_file.h"
#include "config/config_platform.h"

namespace check {

std::vector<StanzaLines> ScanFileLines(const std::string& path) {
  std::vector<StanzaLines> stanzas;
  FILE* stream = OpenConfigForReading(path.c_str());
  if (stream == nullptr) return stanzas;
  // Room for any name the reader keeps; longer tokens are cut, and a cut
  // name is still long enough to read as empty, as the reader has it.
  std::vector<char> buffer(ConfigFile::kValueStoreLimit + 2);
  const uint32_t size = static_cast<uint32_t>(buffer.size());
  ConfigInput in(stream);
  for (;;) {
    const uint32_t line = in.Line();
    uint32_t length = 0;
    const ConfigToken t = NextToken(in, buffer.data(), size, false, &length);
    const char* name = length < ConfigFile::kNameLimit ? buffer.data() : "";
    if (t == ConfigToken::EndOfLine) continue;
    if (t == ConfigToken::Header) {
      stanzas.push_back(StanzaLines{name, line, {}});
      continue;
    }
    if (t != ConfigToken::AttributeName || stanzas.empty()) break;
    stanzas.back().attributes.push_back(AttributeLine{name, line});
    if (NextToken(in, buffer.data(), size, false) != ConfigToken::Equals) {
      break;
    }
    NextToken(in, buffer.data(), size, true);
  }
  std::fclose(stream);
  return stanzas;
}

}  // namespace check
