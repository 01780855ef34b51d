// Linked into the installer only when it is built against an older C library
// (cmake/toolchain-sysroot.cmake). The static C++ runtime and unwinder come
// from this machine's compiler, which was built against a newer C library,
// and refer to three of its symbols. They are defined here from calls that
// older C libraries have, so that the binary needs nothing newer.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <link.h>
#include <sys/random.h>

extern "C" {

// Read by the C++ runtime to skip atomic operations in a single-threaded
// process (glibc 2.32). Zero: always use them, which is correct everywhere.
char __libc_single_threaded = 0;

// Used by std::random_device (glibc 2.36).
std::uint32_t arc4random(void) {
  std::uint32_t value;
  for (;;) {
    const ssize_t n = getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    if (n < 0 && errno != EINTR) std::abort();
  }
}

// The unwinder asks this (glibc 2.35) for the object that holds a code
// address and for that object's exception-handling frame table. Layout as in
// glibc's <bits/dl_find_object.h> for targets without dlfo_eh_dbase.
struct dl_find_object {
  unsigned long long dlfo_flags;
  void* dlfo_map_start;
  void* dlfo_map_end;
  struct link_map* dlfo_link_map;
  void* dlfo_eh_frame;
  unsigned long long dlfo_reserved[7];
};

namespace {

struct Search {
  ElfW(Addr) pc;
  dl_find_object* result;
  bool found;
};

int FindObject(struct dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  ElfW(Addr) start = ~ElfW(Addr){0};
  ElfW(Addr) end = 0;
  bool contains = false;
  void* eh_frame = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    const ElfW(Addr) begin = info->dlpi_addr + header.p_vaddr;
    if (header.p_type == PT_LOAD) {
      if (begin < start) start = begin;
      if (begin + header.p_memsz > end) end = begin + header.p_memsz;
      if (search->pc >= begin && search->pc < begin + header.p_memsz) contains = true;
    } else if (header.p_type == PT_GNU_EH_FRAME) {
      eh_frame = reinterpret_cast<void*>(begin);
    }
  }
  if (!contains) return 0;
  *search->result = dl_find_object{};
  search->result->dlfo_map_start = reinterpret_cast<void*>(start);
  search->result->dlfo_map_end = reinterpret_cast<void*>(end);
  search->result->dlfo_eh_frame = eh_frame;
  search->found = true;
  return 1;
}

}  // namespace

int _dl_find_object(void* pc, dl_find_object* result) {
  Search search{reinterpret_cast<ElfW(Addr)>(pc), result, false};
  dl_iterate_phdr(FindObject, &search);
  return search.found ? 0 : -1;
}

}  // extern "C"
