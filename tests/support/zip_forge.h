#pragma once
// Zip archives written byte by byte, for tests that need names, counts and
// declared sizes a zip library would refuse to write.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testsupport {

struct ForgedEntry {
  ForgedEntry(std::string name, std::uint32_t declaredSize = 0, std::string data = {})
      : name(std::move(name)), declaredSize(declaredSize), data(std::move(data)) {}
  std::string name;
  // The uncompressed size the directory declares; with data, its length.
  std::uint32_t declaredSize = 0;
  std::string data;  // stored as is
};

// A stored (uncompressed) archive of the entries, central directory last.
std::string forgeZip(const std::vector<ForgedEntry>& entries);

// The bytes forgeZip adds around one entry's data for a name of that length.
std::size_t forgedOverhead(std::size_t nameLength);

}  // namespace quorvel::testsupport
