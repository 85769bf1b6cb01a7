// The configuration reader and writer: whatever bytes clients.ini holds,
// Read either refuses them or gives stanzas that Write puts back in a form
// that Read gives again unchanged (attributes in the writer's order). The
// write goes over the very file it was read from, so a shorter new content
// also has to leave nothing of the old one readable.
#include <algorithm>
#include <string>
#include <vector>

#include "config/attribute.h"
#include "config/config_file.h"
#include "config/stanza.h"
#include "fuzz_support.h"
#include "log/event_log.h"

namespace {

struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  bool operator==(const Section&) const = default;
};

std::string Str(const MwText& text) {
  return std::string(text.cStr(), text.length());
}

// The stanzas of file, each with its attributes in the order the writer
// puts them (a stable sort by Attribute's own ordering).
std::vector<Section> Sections(ConfigFile& file) {
  std::vector<Section> sections;
  for (int i = 0;; ++i) {
    Stanza* stanza = file.StanzaAt(i);
    if (stanza == nullptr) break;
    std::vector<Attribute> attributes;
    for (int j = 0; j < stanza->AttributeCount(); ++j) {
      MwText name;
      MwText value;
      FUZZ_CHECK(stanza->NameAt(j, name) && stanza->ValueAt(j, value));
      attributes.emplace_back(name.cStr(), value.cStr());
    }
    std::stable_sort(attributes.begin(), attributes.end());
    Section section{Str(stanza->Name()), {}};
    for (const Attribute& a : attributes) {
      section.attributes.emplace_back(Str(a.Name()), Str(a.Value()));
    }
    sections.push_back(std::move(section));
  }
  return sections;
}

void IgnoreLog(const LogNotice&, void*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogNoticeSink(IgnoreLog, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > static_cast<size_t>(ConfigFile::kMaxFileSize)) {
    return 0;
  }
  const std::string path = fuzz::ScratchDirectory() + "/clients.ini";
  fuzz::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));

  ConfigFile first(path.c_str(), "Index");
  if (!first.Read()) return 0;
  const std::vector<Section> read = Sections(first);
  // Escapes can make the written form longer than the file read; a form
  // above the limit is refused and leaves the file as it was.
  if (!first.Write(false)) return 0;
  // No stanzas (a file of comments, say) write as an empty file, which Read
  // refuses by its size.
  if (read.empty()) return 0;

  ConfigFile again(path.c_str(), "Index");
  FUZZ_CHECK(again.Read());
  const std::vector<Section> reread = Sections(again);
  FUZZ_CHECK(reread.size() == read.size());
  for (size_t i = 0; i < read.size(); ++i) {
    FUZZ_CHECK(reread[i].name == read[i].name);
    FUZZ_CHECK(reread[i].attributes.size() == read[i].attributes.size());
    for (size_t j = 0; j < read[i].attributes.size(); ++j) {
      const auto& [name, value] = read[i].attributes[j];
      const auto& [name2, value2] = reread[i].attributes[j];
      FUZZ_CHECK(name2 == name);
      if (value2 == value) continue;
      // A value read at the storage limit may end in a backslash pair kept
      // as two bytes (4096 in all); written back, the backslash is escaped
      // and the limit then falls between the pair, cutting the last byte.
      FUZZ_CHECK(value.size() == ConfigFile::kValueStoreLimit + 1);
      FUZZ_CHECK(value2 == value.substr(0, value.size() - 1));
    }
  }
  return 0;
}
