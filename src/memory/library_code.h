// Which code is the image library's own. The memory manager gives a block without
// clearing it only to code of the image library, which asks for that only where it
// writes every byte before the block leaves it; a host always gets zero bytes.
//
// The two libraries meet only through the interface's names, so the request travels
// as one flag bit of QVMM_ALLOCFLAGS / QVMM_GLOBALALLOC, and the manager honours it
// only when the call comes from an object that itself defines the image library's
// exports (the shared image library, or a program that links the library's objects
// into itself and exports their names). The manager takes the bit away before the
// hook sees the flags; a call from anywhere else keeps its flags exactly as passed
// and gets a zero-filled block.
//
// Both libraries compile this header: the image library asks it whether its own
// object is one the manager will recognise (and otherwise never sets the bit, so a
// hook sees the same flags either way), the manager asks it about each caller.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#elif defined(__linux__)
#include <dlfcn.h>
#include <link.h>
#endif

namespace qvmm_library {

// The flag bit of a request for a block that is not cleared. 0x8000 is no flag of
// the platform's global memory, so no host has a reason to pass it; one that does
// is treated like any other host.
inline constexpr std::uint16_t kUnclearedFlag = 0x8000;

// An export that only the image library defines: the mark of its object
// (frame/uncleared.cpp names the same function).
inline constexpr char kLibraryMark[] = "QVIP_CROP";

// The addresses an object spans, begin inclusive, end exclusive.
struct CodeRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool Contains(std::uintptr_t at) const { return begin <= at && at < end; }
};

#if defined(__linux__)
namespace detail {

struct Search {
  std::uintptr_t address = 0;
  std::size_t visited = 0;
  bool found = false;
  bool program = false;  // the object is the main program
  const char* name = nullptr;
  CodeRange range;
};

// The loaded object whose segments hold the address: its name, its extent (all its
// segments) and whether it is the main program, which dl_iterate_phdr visits first.
inline int FindObject(dl_phdr_info* info, std::size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  const bool first = search.visited++ == 0;
  CodeRange span{UINTPTR_MAX, 0};
  bool holds = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    const std::uintptr_t end = begin + segment.p_memsz;
    if (begin < span.begin) span.begin = begin;
    if (end > span.end) span.end = end;
    if (begin <= search.address && search.address < end) holds = true;
  }
  if (!holds) return 0;
  search.found = true;
  search.program = first;
  search.name = info->dlpi_name;
  search.range = span;
  return 1;
}

}  // namespace detail
#endif

// Whether `address` lies in an object that itself defines the image library's mark;
// then `*range` is the object's extent. Such an object is pinned (never unloaded), so
// its addresses stay its own for the life of the process. False wherever the objects
// of the process cannot be told apart.
inline bool FindLibraryObject(const void* address, CodeRange* range) noexcept {
#if defined(__linux__)
  detail::Search search;
  search.address = reinterpret_cast<std::uintptr_t>(address);
  dl_iterate_phdr(detail::FindObject, &search);
  if (!search.found) return false;
  // The object's own handle: the main program's, or a shared object's by the name it
  // was loaded under (RTLD_NOLOAD: only an object already loaded). A lookup through
  // it may also find the name in another object, so the mark must lie in this one.
  void* handle = search.program ? dlopen(nullptr, RTLD_LAZY) : dlopen(search.name, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  const void* mark = dlsym(handle, kLibraryMark);
  const bool library = mark != nullptr && search.range.Contains(reinterpret_cast<std::uintptr_t>(mark));
  // Only the library's object is pinned; any other is left as it was.
  if (library && !search.program) {
    if (void* pinned = dlopen(search.name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(pinned);
  }
  dlclose(handle);
  if (library) *range = search.range;
  return library;
#elif defined(_WIN32)
  // GetProcAddress sets the thread's last error when the name is missing; the host's
  // value is put back.
  const DWORD lastError = GetLastError();
  const auto from = [](const void* at, DWORD flags) {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | flags, static_cast<LPCWSTR>(at), &module)
               ? module
               : nullptr;
  };
  bool library = false;
  const HMODULE module = from(address, GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT);
  if (module != nullptr) {
    const FARPROC mark = GetProcAddress(module, kLibraryMark);
    library = mark != nullptr &&
              from(reinterpret_cast<const void*>(mark), GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == module;
  }
  if (library) {
    from(address, GET_MODULE_HANDLE_EX_FLAG_PIN);
    const auto base = reinterpret_cast<std::uintptr_t>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<std::uintptr_t>(dos->e_lfanew));
    *range = CodeRange{base, base + nt->OptionalHeader.SizeOfImage};
  }
  SetLastError(lastError);
  return library;
#else
  (void)address;
  (void)range;
  return false;
#endif
}

}  // namespace qvmm_library
