#include "tests/support/zip_forge.h"

namespace quorvel::testsupport {

namespace {

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The fields local and central headers share, from "version needed" to the
// name length.
void common(std::string& out, std::uint32_t stored, std::uint32_t declared, std::size_t nameLength) {
  put16(out, 20);    // version needed
  put16(out, 0);     // flags
  put16(out, 0);     // stored
  put16(out, 0);     // time
  put16(out, 0x21);  // date: 1980-01-01
  put32(out, 0);     // CRC: never checked by a directory reader
  put32(out, stored);
  put32(out, declared);
  put16(out, static_cast<std::uint16_t>(nameLength));
  put16(out, 0);  // extra length
}

}  // namespace

std::size_t forgedOverhead(std::size_t nameLength) { return 30 + nameLength + 46 + nameLength + 22; }

std::string forgeZip(const std::vector<ForgedEntry>& entries) {
  std::string out, central;
  for (const ForgedEntry& e : entries) {
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t stored = static_cast<std::uint32_t>(e.data.size());
    const std::uint32_t declared = e.data.empty() ? e.declaredSize : stored;
    put32(out, 0x04034b50);
    common(out, stored, declared, e.name.size());
    out += e.name;
    out += e.data;

    put32(central, 0x02014b50);
    put16(central, 20);  // version made by
    common(central, stored, declared, e.name.size());
    put16(central, 0);  // comment length
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += e.name;
  }
  const std::uint32_t cdOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cdOffset);
  put16(out, 0);
  return out;
}

}  // namespace quorvel::testsupport
