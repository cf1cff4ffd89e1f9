// The fast loops of the histogram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/dispatch.h"

namespace qv {

// Adds 1 to counts[v] for the byte v at `offset` of every pixel of the run, straight
// into the caller's table, which so holds every count so far when the row is
// reported.
using CountRowFn = void(std::span<const std::uint8_t> pixels, std::size_t offset, std::span<std::uint32_t, 256> counts);
extern const LevelKernels<CountRowFn> kCountRowKernels;

// Tables counted into in turn, pixel k of a row into table k mod kCountTables, so that
// equal neighbours (a flat picture) do not wait for each other's counter: with eight,
// two pixels share a counter only eight pixels apart, by which time the first
// increment's store has usually reached the cache.
//
// The counters are 16 bits wide (the tables take 4 KiB instead of 8), and are added
// into 32-bit totals before any of them can pass 65,535. Measured against 32-bit
// counters, alternating in one process: a white page with 0.25 % black counted in
// 0.91–0.93 of the time, a scanned page with grain in 0.94–0.96, random pixels in
// 0.95–1.00.
inline constexpr std::size_t kCountTables = 8;
struct CountTables {
  alignas(64) std::uint16_t table[kCountTables][256] = {};
  // The most that any counter of `table` has gained since the tables were last added
  // into `totals`.
  std::uint32_t gained = 0;
  alignas(64) std::uint32_t totals[256] = {};
};

// Adds 1 for the byte at `offset` of every pixel of the run to the tables, pixel k to
// table k mod kCountTables (adding them into their totals whenever a counter could
// pass 65,535), and adds nothing into the caller's table: for a walk whose table
// nobody reads before it ends.
using CountRowIntoFn = void(std::span<const std::uint8_t> pixels, std::size_t offset, CountTables& tables);
extern const LevelKernels<CountRowIntoFn> kCountRowIntoKernels;

// counts[v] += every count of v in the tables and their totals (modulo 2^32, like the
// counts).
void AddCountTables(const CountTables& tables, std::span<std::uint32_t, 256> counts);

}  // namespace qv
