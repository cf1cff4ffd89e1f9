// The tool's help texts.
#pragma once

namespace qvtool {

// One line, shown when the tool is run without arguments.
extern const char* const kUsageHint;
// The whole of --help, operations and exit statuses included.
const char* HelpText();

}  // namespace qvtool
