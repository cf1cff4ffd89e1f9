// Families of the library join it one at a time; the tool is built for all of
// them. Their entry points are weak references here, so the tool links and runs
// against a library that lacks a family and says so for the operations it cannot
// reach, instead of failing to link. Included by every file of the tool.
#pragma once

#include <string>

#include "errors.h"
#include "qvimage.hpp"

#pragma weak QVIP_HISTOGRAM
#pragma weak QVIP_HISTOGRAMANALYZE
#pragma weak QVIP_AUTOLEVELS
#pragma weak QVIP_GAMMACORRECT
#pragma weak QVIP_RESAMPLE
#pragma weak QVIP_CROP
#pragma weak QVIP_ROTATE90
#pragma weak QVIP_FILTERCONVOLUTION
#pragma weak QVIP_FILTERBLUR
#pragma weak QVIP_FILTERSHARPEN
#pragma weak QVIP_FILTERDESPECKLE

namespace qvtool {

template <class Function>
bool LibraryHas(Function* entry) {
  return entry != nullptr;
}

class UnavailableError : public ToolError {
 public:
  explicit UnavailableError(const std::string& operation)
      : ToolError(kExitFailed, operation + ": not available in this build of the library") {}
};

template <class Function>
void RequireLibrary(Function* entry, const std::string& operation) {
  if (!LibraryHas(entry)) throw UnavailableError(operation);
}

}  // namespace qvtool
