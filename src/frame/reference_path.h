// The switch between an operation's fast inner loop and its plain reference loop.
// The reference loop is the definition of the result; a fast loop must write the
// same bytes, make the same reports and the same allocations. Tests and benchmarks
// force the reference path to compare the two; the library itself never does, and
// no environment variable changes it.
#pragma once

namespace qv {

bool UseReferenceLoops();
void ForceReferenceLoops(bool on);

}  // namespace qv
