/*
 * Loads a whole ELF file into memory and walks its section headers to collect key and value
 * strings. The file header leads to the section name table, the names lead to the wanted section,
 * and its bytes are cut at each NUL. An unreadable or unsuitable file gives an empty list, not an
 * error.
 */
#include "version_info.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace tandra::ui {

std::vector<std::pair<std::string, std::string>> ReadVersionStrings(const std::string& file) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf64_Ehdr header;
  if (image.size() < sizeof header) return out;
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return out;
  const auto section = [&](size_t index, Elf64_Shdr& sh) {
    const size_t at = header.e_shoff + index * sizeof(Elf64_Shdr);
    if (header.e_shentsize != sizeof(Elf64_Shdr) || at + sizeof sh > image.size()) return false;
    std::memcpy(&sh, image.data() + at, sizeof sh);
    // A NOBITS section takes no room in the file, so its size is not held against the file's
    // length.
    return sh.sh_type == SHT_NOBITS || sh.sh_offset + sh.sh_size <= image.size();
  };
  Elf64_Shdr names;
  if (header.e_shstrndx == SHN_UNDEF || !section(header.e_shstrndx, names)) return out;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (!section(i, sh) || sh.sh_name >= names.sh_size) continue;
    const char* name = image.data() + names.sh_offset + sh.sh_name;
    // The limit is what remains of the name table, since the last name may lack its NUL.
    if (std::strncmp(name, kVersionSection, names.sh_size - sh.sh_name) != 0 || sh.sh_type == SHT_NOBITS) continue;
    const std::string data = image.substr(sh.sh_offset, sh.sh_size);
    size_t pos = 0;
    while (pos < data.size()) {
      size_t end = data.find('\0', pos);
      if (end == std::string::npos) end = data.size();
      const std::string item = data.substr(pos, end - pos);
      const size_t eq = item.find('=');
      // Splits at the first '=', so "A=x=y" gives A and x=y; an item without one, such as an empty
      // string, is dropped.
      if (eq != std::string::npos) out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
      pos = end + 1;
    }
    break;
  }
  return out;
}

}  // namespace tandra::ui
