// Errors of the command-line tool and the exit status each one gives.
#pragma once

#include <stdexcept>
#include <string>

namespace qvtool {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,    // an operation failed or the output could not be written
  kExitUsage = 2,     // unknown command, operation, option or argument
  kExitBadInput = 3,  // an input file is missing, unreadable, malformed or too large
};

// One line of text for stderr plus the exit status it stands for.
class ToolError : public std::runtime_error {
 public:
  ToolError(ExitCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
  ExitCode code() const { return code_; }

 private:
  ExitCode code_;
};

inline ToolError UsageError(const std::string& message) { return ToolError(kExitUsage, message); }
inline ToolError InputError(const std::string& file, const std::string& message) {
  return ToolError(kExitBadInput, file + ": " + message);
}
inline ToolError OutputError(const std::string& file, const std::string& message) {
  return ToolError(kExitFailed, file + ": " + message);
}

}  // namespace qvtool
