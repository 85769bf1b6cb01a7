#include "config/config_file.h"

// The index stanza and the merged savings, which carry stanzas of memory
// into the current disk copy instead of overwriting it.

bool ConfigFile::EnsureIndexStanza() {
  TLockGuard guard(lock);
  if (FindStanza(indexName) == nullptr) {
    AddStanza(new Stanza(indexName.cStr()), false);
  }
  return true;
}

uint32_t ConfigFile::IndexCount() {
  TLockGuard guard(lock);
  Stanza* index = FindStanza(indexName);
  return index != nullptr ? static_cast<uint32_t>(index->AttributeCount()) : 0;
}

bool ConfigFile::IndexName(uint32_t i, MwText& out) {
  TLockGuard guard(lock);
  Stanza* index = FindStanza(indexName);
  if (index == nullptr || i >= IndexCount()) return false;
  return index->NameAt(static_cast<int>(i), out);
}

Stanza* ConfigFile::IndexedStanza(uint32_t i) {
  TLockGuard guard(lock);
  MwText name;
  if (!IndexName(i, name)) return nullptr;
  return FindStanza(name);
}

bool ConfigFile::MergeFrom(ConfigFile& source) {
  TLockGuard guard(lock);
  Stanza* sourceIndex = source.FindStanza(indexName);
  Stanza* index = FindStanza(indexName);
  if (sourceIndex == nullptr || index == nullptr) return false;
  index->MergeAttributes(*sourceIndex);
  for (uint32_t i = 0; i < source.IndexCount(); ++i) {
    Stanza* from = source.IndexedStanza(i);
    if (from == nullptr) continue;
    Stanza* here = FindStanza(from->Name());
    if (here != nullptr) {
      here->MergeAttributes(*from);
    } else {
      AddStanza(new Stanza(*from), false);
    }
  }
  return true;
}

bool ConfigFile::WriteMerged() {
  // Nothing of this object changes; its lock keeps its stanzas still while
  // they are merged into the disk copy.
  return UpdateOnDisk([this](ConfigFile& disk) {
    TLockGuard guard(lock);
    return disk.MergeFrom(*this);
  });
}

bool ConfigFile::SaveStanza(const char* name) {
  MwText wanted(name);
  return UpdateOnDisk([this, &wanted](ConfigFile& disk) {
    TLockGuard guard(lock);
    Stanza* onDisk = disk.FindStanza(wanted);
    Stanza* inMemory = FindStanza(wanted);
    if (onDisk != nullptr && inMemory != nullptr) {
      // A stanza whose lock another thread holds cannot be copied now;
      // writing the old disk copy would report a save that did not happen.
      return onDisk->ReplaceAttributes(*inMemory);
    }
    if (inMemory != nullptr) {
      Stanza* diskIndex = disk.FindStanza(indexName);
      Stanza* memoryIndex = FindStanza(indexName);
      if (diskIndex == nullptr || memoryIndex == nullptr) return false;
      diskIndex->MergeAttributes(*memoryIndex);
      disk.AddStanza(new Stanza(*inMemory), false);
    }
    return true;
  });
}
