// The imaging kernel: the library hands it the quarter turn. It loads an image into
// a handle record that the caller keeps, turns the loaded image, exports the result
// as a new PackedDib in a block of global memory given by a handle, and releases
// what the record still holds. Every block it takes comes from QVMM_GLOBALALLOC and
// every working block goes back through QVMM_GLOBALFREE; the exported block belongs
// to the caller.
//
// The kernel is part of libqvimage but none of its names are exported.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv {

// The room a caller sets aside for the handle record.
inline constexpr std::size_t kKernelRecordBytes = 1198;

// The most colour-table entries the kernel holds: every index an 8-bit pixel can
// take. An image with a longer table is not loaded.
inline constexpr std::uint32_t kKernelMaxColours = 256;

// What the kernel knows of the image it holds. Only the kernel reads or writes it;
// a value-initialised record holds nothing and may be released as it is.
struct KernelRecord {
  // Working block of the last step, reserved for the image held.
  std::uint8_t* block = nullptr;
  // The rows the image is read from: the caller's rows after a load, or the working
  // block; `width`, `height` and `stride` describe them.
  const std::uint8_t* rows = nullptr;
  // The image held is the rows turned a quarter (a turn not yet written).
  bool turned = false;
  // The colour table travels in the record itself.
  std::array<std::uint8_t, 4 * kKernelMaxColours> colours{};
  std::uint32_t colourCount = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint16_t bitCount = 0;
  std::int32_t xPelsPerMeter = 0;
  std::int32_t yPelsPerMeter = 0;
};
static_assert(sizeof(KernelRecord) <= kKernelRecordBytes);

// A block of global memory as the kernel hands it out; empty when there is none.
struct GlobalHandle {
  void* block = nullptr;
  explicit operator bool() const { return block != nullptr; }
};

// Loads the image into the record: its colour table into the record, and one
// working block for a copy of its pixel rows. The rows themselves are read from the
// caller's block when they are needed, so the caller keeps that block, unchanged,
// until the record is released. Accepts 8-, 24- and 32-bit images with a width of 0
// or more, a height above 0 and at most 256 colour-table entries; false for anything
// else or when the block cannot be had. The caller's block is never changed.
bool KernelLoad(KernelRecord& record, const void* image);

// Turns the loaded image a quarter turn clockwise as the picture is shown: row r,
// pixel j of the result is row j, pixel width − 1 − r of the image held. A new
// working block is taken for the turned rows, then the old one is released. False
// when the record holds nothing or the new block cannot be had; the record is then
// unchanged.
bool KernelRotate(KernelRecord& record);

// A new PackedDib of the image held: a 40-byte header, the colour table and the
// rows with zero fill bytes, exactly 40 + 4 × N + biSizeImage bytes. An empty
// handle when the record holds nothing or the block cannot be had.
GlobalHandle KernelExport(const KernelRecord& record);

// Releases every working block the record still holds. Harmless on an empty record.
void KernelRelease(KernelRecord& record);

// The platform's lock of a global memory handle: the block's first byte, or null.
void* LockGlobalHandle(GlobalHandle handle);
// Gives the handle's block back to global memory.
void FreeGlobalHandle(GlobalHandle handle);

}  // namespace qv
