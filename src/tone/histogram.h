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
inline constexpr std::size_t kCountTables = 8;
struct CountTables {
  alignas(64) std::uint32_t table[kCountTables][256] = {};
};

// Adds 1 for the byte at `offset` of every pixel of the run to the tables, pixel k to
// table k mod kCountTables, and adds nothing up: for a walk whose table nobody reads
// before it ends.
using CountRowIntoFn = void(std::span<const std::uint8_t> pixels, std::size_t offset, CountTables& tables);
extern const LevelKernels<CountRowIntoFn> kCountRowIntoKernels;

// counts[v] += the sum of every table's count of v (modulo 2^32, like the counts).
void AddCountTables(const CountTables& tables, std::span<std::uint32_t, 256> counts);

}  // namespace qv
