// qvimage: parses the command line and runs the command it names.
#include <cstdio>
#include <string>
#include <vector>

#include "errors.h"
#include "help.h"
#include "options.h"
#include "platform.h"
#include "run.h"

#ifndef QVIMAGE_VERSION
#define QVIMAGE_VERSION "unknown"
#endif

namespace qvtool {
namespace {

int Main(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kUsageHint, stderr);
    return kExitUsage;
  }
  const Options o = ParseArguments(args);
  if (o.help) {
    std::fputs(HelpText(), stdout);
    return kExitOk;
  }
  if (o.version) {
    std::printf("qvimage %s\n", QVIMAGE_VERSION);
    return kExitOk;
  }
  switch (o.command) {
    case Command::Info: return RunInfo(o);
    case Command::Stats: return RunStats(o);
    case Command::Demo: return RunDemoCommand(o);
    case Command::Run: break;
  }
  return o.outdir.empty() ? RunSingle(o) : RunBatch(o);
}

}  // namespace
}  // namespace qvtool

namespace {

// Text written to standard output must have reached it: a full disk or a closed
// pipe is a failure, not a success.
int Finish(int code) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "qvimage: standard output: write error\n");
    return code == qvtool::kExitOk ? qvtool::kExitFailed : code;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: a closed standard descriptor would be taken by the
  // first file opened, and messages meant for it would land in that file.
  qvtool::platform::SecureStandardDescriptors();
  qvtool::platform::InstallInterruptHandlers();
  const std::vector<std::string> args = qvtool::platform::Arguments(argc, argv);
  try {
    return Finish(qvtool::Main(args));
  } catch (const qvtool::ToolError& e) {
    std::fprintf(stderr, "qvimage: %s\n", e.what());
    return e.code();
  } catch (const qvimage::Error& e) {
    std::fprintf(stderr, "qvimage: %s\n", e.what());
    return qvtool::kExitFailed;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "qvimage: out of memory\n");
    return qvtool::kExitFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvimage: %s\n", e.what());
    return qvtool::kExitFailed;
  }
}
