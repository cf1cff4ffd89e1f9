// The geometry family: operations that give an image of another size. Each builds a
// new block, fills it completely, releases the caller's block through QVMM_FREE and
// returns the new one; when it does not finish it returns the caller's own pointer
// with nothing released.
#pragma once

#include <cstdint>

#include "frame/packed_dib.h"
#include "qvimage.h"
#include "qvmemory.h"

namespace qv {

// A new zero-filled PackedDib from QVMM_ALLOCFLAGS with the source's depth and colour
// table (the source's header already normalised) and the given size: 40 + 4 × N +
// stride × height bytes. Null when the manager refuses the block or its size does
// not fit 32 bits.
void* CreatePackedDib(PackedDib source, std::int32_t width, std::int32_t height);

// The same block for a caller that writes the pixels of every row itself: the header
// and the colour table are written, the rows are not cleared (frame/uncleared.h). The
// caller writes every pixel and clears the fill bytes after them (ClearRowEnds)
// before the block is handed out.
void* CreatePackedDibForRows(PackedDib source, std::int32_t width, std::int32_t height);

// A new block being filled: released by QVMM_FREE unless handed out with Release(),
// so a walk that throws (the host's callback) leaves nothing behind.
class NewBlock {
 public:
  explicit NewBlock(void* block) : block_(block) {}
  ~NewBlock() {
    if (block_ != nullptr) QVMM_FREE(block_);
  }
  NewBlock(const NewBlock&) = delete;
  NewBlock& operator=(const NewBlock&) = delete;
  void* get() const { return block_; }
  void* Release() {
    void* block = block_;
    block_ = nullptr;
    return block;
  }

 private:
  void* block_;
};

// Scales a 24-bit image by nearest sampling (interpolate 0) or bilinear interpolation.
void* Resample(void* image, std::int16_t width, std::int16_t height, std::uint16_t interpolate);

// Cuts the inclusive rectangle out of the image.
void* Crop(void* image, const QVIP_RECT* rect);

// Turns the image a quarter turn clockwise, through the imaging kernel.
void* Rotate90(void* image, std::uint16_t ignored);

}  // namespace qv
