// Blocks the library fills itself: registered, accounted and seen by the hook exactly
// as QVMM_ALLOCFLAGS / QVMM_GLOBALALLOC (QVMM_GMEM_MOVEABLE | QVMM_GMEM_ZEROINIT,
// size) are, but not cleared first, so a new image that the library writes
// completely costs no memset of its bytes. The caller writes every byte of such a
// block before anyone else can read it (before it is handed out; a block that is not
// finished is released unread). Where the memory manager cannot tell the library's
// code from a host's (a program that links the library's objects into itself without
// exporting their names) these are ordinary zero-filled blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

void* AllocateUncleared(std::uint32_t size) noexcept;
void* GlobalAllocateUncleared(std::uint32_t size) noexcept;

// Sets to zero the bytes of each of `rows` rows from `written` to `stride`: the fill
// bytes after the pixels the library wrote into an uncleared block.
void ClearRowEnds(std::uint8_t* first, std::size_t stride, std::size_t written, std::uint32_t rows) noexcept;

}  // namespace qv
