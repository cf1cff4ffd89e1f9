// The one shape of an export's body: the calling thread's last reason cleared, the
// operation run, and nothing the library itself throws let through to a C caller.
#pragma once

#include <exception>
#include <new>
#include <utility>

#include "frame/progress.h"
#include "frame/refusal.h"

#if defined(__GLIBCXX__) && !defined(_WIN32)
#include <cxxabi.h>
#define QV_HAS_FORCED_UNWIND 1
#else
#define QV_HAS_FORCED_UNWIND 0
#endif

namespace qv {

// Runs `operation` for an export whose failure result is `refusal`. An exception the
// host's own progress callback threw goes on to the host, as it does at one thread;
// any other (the library's own: no memory for a container, a thread that cannot
// start) ends the call with `refusal`, the reason saying which. Thread cancellation
// unwinds on.
template <class Result, class Operation>
Result BoundaryCall(Result refusal, Operation&& operation) {
  try {
    return operation();
#if QV_HAS_FORCED_UNWIND
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (const std::bad_alloc&) {
    if (TakeHostException()) throw;
    SetLastReason(Reason::kMemory);
  } catch (...) {
    if (TakeHostException()) throw;
    SetLastReason(Reason::kInternal);
  }
  return refusal;
}

// BoundaryCall for an operation of the legacy table, which names the reason of its
// refusals: the calling thread's reason is cleared first.
template <class Result, class Operation>
Result ExportCall(Result refusal, Operation&& operation) {
  SetLastReason(Reason::kNone);
  return BoundaryCall(refusal, std::forward<Operation>(operation));
}

}  // namespace qv
