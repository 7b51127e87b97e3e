#pragma once
// How many engines strova's engine registry holds, as seen from a process that loaded
// libstrova.so. The registry is internal to the library (nothing of it is exported), so its two
// member functions are looked up in the library file's own symbol table and called where the
// library was loaded. Built libraries keep that table; -1 says the lookup failed.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace connecttest {

struct LoadedStrova {
  std::string path;
  ElfW(Addr) base = 0;
};

inline int FindLoadedStrova(dl_phdr_info* info, size_t, void* data) {
  if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libstrova.so") == nullptr) return 0;
  auto* out = static_cast<LoadedStrova*>(data);
  out->path = info->dlpi_name;
  out->base = info->dlpi_addr;
  return 1;
}

// The value of function symbol `name` in the ELF file's symbol table, or 0.
inline ElfW(Addr) FunctionSymbol(const std::string& path, const char* name) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
    close(fd);
    return 0;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return 0;
  const auto* bytes = static_cast<const unsigned char*>(map);
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(bytes);
  ElfW(Addr) found = 0;
  const bool sections_fit = header->e_shentsize == sizeof(ElfW(Shdr)) && header->e_shoff < size &&
                            header->e_shnum <= (size - header->e_shoff) / sizeof(ElfW(Shdr));
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && sections_fit) {
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(bytes + header->e_shoff);
    for (size_t i = 0; i < header->e_shnum && found == 0; ++i) {
      const ElfW(Shdr)& table = sections[i];
      if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum) continue;
      const ElfW(Shdr)& strings = sections[table.sh_link];
      if (table.sh_offset + table.sh_size > size || strings.sh_offset + strings.sh_size > size) continue;
      const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(bytes + table.sh_offset);
      const char* names = reinterpret_cast<const char*>(bytes + strings.sh_offset);
      for (size_t k = 0; k < table.sh_size / sizeof(ElfW(Sym)); ++k) {
        const ElfW(Sym)& s = symbols[k];
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_name >= strings.sh_size || s.st_value == 0) continue;
        if (std::strcmp(names + s.st_name, name) == 0) {
          found = s.st_value;
          break;
        }
      }
    }
  }
  munmap(map, size);
  return found;
}

// strova::EngineRegistry::instance().size(), or -1.
inline long StrovaEngineCount() {
  LoadedStrova strova;
  if (dl_iterate_phdr(&FindLoadedStrova, &strova) == 0) return -1;
  const ElfW(Addr) instance = FunctionSymbol(strova.path, "_ZN6strova14EngineRegistry8instanceEv");
  const ElfW(Addr) size = FunctionSymbol(strova.path, "_ZN6strova14EngineRegistry4sizeEv");
  if (instance == 0 || size == 0) return -1;
  // A static member function returning a reference, and a member function taking `this` first.
  auto* registry = reinterpret_cast<void* (*)()>(strova.base + instance)();
  return static_cast<long>(reinterpret_cast<size_t (*)(void*)>(strova.base + size)(registry));
}

}  // namespace connecttest
