// Output files and streams as hosts hand them over: closed standard descriptors,
// FIFOs, devices, sockets and links as outputs, files whose mode and owner must
// stay, standard input that is the output, names near the file-name limit,
// interruptions in the middle of a write, standard output that fails, and the batch
// budget counting each file from the moment it is read.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "errors.h"
#include "formats/format.h"
#include "run.h"
#include "sample_files.h"

namespace {

struct Spawned {
  int status = -1;
  long peakKiB = 0;
};

// Standard descriptors for a run: a file to open, or closed.
struct Descriptors {
  std::string in = "/dev/null", out = "/dev/null", err = "/dev/null";
  bool closeIn = false, closeOut = false, closeErr = false;
};

pid_t Start(const std::vector<std::string>& args, const Descriptors& d) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  auto place = [](int fd, const std::string& path, int flags, bool close) {
    ::close(fd);
    if (close) return;
    const int opened = ::open(path.c_str(), flags, 0644);
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  };
  place(0, d.in, O_RDONLY, d.closeIn);
  place(1, d.out, O_WRONLY | O_CREAT | O_TRUNC, d.closeOut);
  place(2, d.err, O_WRONLY | O_CREAT | O_TRUNC, d.closeErr);
  // Large buffers always mapped and unmapped by themselves, so the peak resident
  // size follows the memory in use rather than what each thread's heap kept.
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=65536", 1);
  tooltest::ExecTool(args);
}

Spawned Finish(pid_t pid) {
  Spawned s;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  s.peakKiB = usage.ru_maxrss;
  return s;
}

Spawned Spawn(const std::vector<std::string>& args, const Descriptors& d) { return Finish(Start(args, d)); }

bool HasTemporaryFile(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".qvimage-") != std::string::npos) return true;
  return false;
}

TEST(Streams, ClosedStandardDescriptorsNeverLandInAnOutput) {
  tooltest::ScratchDir dir;
  std::vector<std::string> args{"-j4", "--progress=plain", "-o", dir / "out"};
  for (int i = 0; i < 12; ++i) {
    const std::string name = dir / ("s" + std::to_string(i) + ".bmp");
    tooltest::WriteBytes(name, qvtool::EncodeBmp(tooltest::AsymmetricPicture(30 + i, 20, static_cast<std::uint32_t>(i))));
    args.push_back(name);
  }
  args.push_back("invert");
  for (const int closed : {2, 7}) {  // standard error alone; all three
    SCOPED_TRACE(closed == 2 ? "standard error closed" : "all three closed");
    std::filesystem::remove_all(dir / "out");
    Descriptors d;
    d.closeErr = true;
    d.closeIn = d.closeOut = closed == 7;
    EXPECT_EQ(Spawn(args, d).status, 0);
    for (int i = 0; i < 12; ++i) {
      const std::string out = dir / ("out/s" + std::to_string(i) + ".bmp");
      const std::vector<std::uint8_t> bytes = tooltest::ReadBytes(out);
      ASSERT_GE(bytes.size(), 2u) << out;
      EXPECT_TRUE(bytes[0] == 'B' && bytes[1] == 'M') << out << " begins with something else";
      qvimage::Image expected = tooltest::AsymmetricPicture(30 + i, 20, static_cast<std::uint32_t>(i));
      expected.Invert(qvimage::Channels::RGB());
      tooltest::ExpectSamePixels(tooltest::ReadPicture(out), expected);
    }
  }
}

TEST(Output, SpecialFilesAreWrittenAsStreamsOrRefusedNeverReplaced) {
  tooltest::ScratchDir dir;
  const std::string in = dir / "in.bmp";
  tooltest::WriteBytes(in, qvtool::EncodeBmp(tooltest::AsymmetricPicture(40, 30)));
  const std::vector<std::uint8_t> expected = tooltest::ReadBytes(in);

  // A FIFO with a reader gets the file's bytes and stays a FIFO.
  const std::string fifo = dir / "pipe.bmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::vector<std::uint8_t> received;
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    std::uint8_t buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) received.insert(received.end(), buffer, buffer + n);
    ::close(fd);
  });
  // The reader may not have opened it yet: a FIFO nobody reads is refused, so try
  // until it is there.
  tooltest::Run run;
  for (int attempt = 0; attempt < 200; ++attempt) {
    run = tooltest::RunTool({in, fifo});
    if (run.status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reader.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(received, expected);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // Nobody reads it now: refused at once, not waited on, still a FIFO.
  run = tooltest::RunTool({in, fifo});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("nobody reads"), std::string::npos) << run.err;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A character device is written, not replaced (as root this is what keeps
  // /dev/null a device).
  run = tooltest::RunTool({"-f", "png", in, "/dev/null"});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // A socket is refused and left alone.
  const std::string socketPath = dir / "s.png";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  run = tooltest::RunTool({in, socketPath});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
  ASSERT_EQ(::lstat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ::close(s);
  EXPECT_FALSE(HasTemporaryFile(dir.path()));
}

TEST(Output, ALinkStaysAndItsTargetIsReplacedKeepingModeAndOwner) {
  tooltest::ScratchDir dir;
  const std::string in = dir / "in.bmp";
  tooltest::WriteBytes(in, qvtool::EncodeBmp(tooltest::AsymmetricPicture(40, 30)));
  const std::vector<std::uint8_t> expected = tooltest::ReadBytes(in);
  std::filesystem::create_directory(dir / "real");
  const std::string target = dir / "real/target.bmp";
  tooltest::WriteBytes(target, {1, 2, 3});
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 1234, 1234), 0);
  }
  const std::string link = dir / "link.bmp";
  std::filesystem::create_symlink("real/target.bmp", link);

  const tooltest::Run run = tooltest::RunTool({in, link});
  EXPECT_EQ(run.status, 0) << run.err;
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is kept";
  EXPECT_EQ(tooltest::ReadBytes(target), expected);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced file keeps its mode";
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1234u);
  }
  EXPECT_FALSE(HasTemporaryFile(dir / "real"));

  // A link to a file not there yet: the file is made, the link stays.
  const std::string dangling = dir / "dangling.bmp";
  std::filesystem::create_symlink("real/new.bmp", dangling);
  EXPECT_EQ(tooltest::RunTool({in, dangling}).status, 0);
  ASSERT_EQ(::lstat(dangling.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(tooltest::ReadBytes(dir / "real/new.bmp"), expected);
}

TEST(Output, StandardInputThatIsTheOutputIsRefused) {
  tooltest::ScratchDir dir;
  const std::string file = dir / "v.bmp";
  tooltest::WriteBytes(file, qvtool::EncodeBmp(tooltest::AsymmetricPicture(10, 10)));
  const std::vector<std::uint8_t> before = tooltest::ReadBytes(file);
  const tooltest::Run run = tooltest::RunTool({"-", "invert", file}, "", file);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("would overwrite the input"), std::string::npos) << run.err;
  EXPECT_EQ(tooltest::ReadBytes(file), before);
  // Through another name (a hard link) too.
  std::filesystem::create_hard_link(file, dir / "w.bmp");
  EXPECT_EQ(tooltest::RunTool({"-", "invert", dir / "w.bmp"}, "", file).status, 2);
  EXPECT_EQ(tooltest::ReadBytes(file), before);
}

TEST(Output, NamesUpToTheFileNameLimitCanBeWritten) {
  tooltest::ScratchDir dir;
  const std::string in = dir / "in.bmp";
  tooltest::WriteBytes(in, qvtool::EncodeBmp(tooltest::AsymmetricPicture(8, 8)));
  for (const std::size_t length : {240u, 255u}) {
    SCOPED_TRACE(length);
    const std::string out = dir / (std::string(length - 4, 'n') + ".bmp");
    const tooltest::Run run = tooltest::RunTool({in, out});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(tooltest::ReadBytes(out), tooltest::ReadBytes(in));
    // Replacing it takes the same way.
    EXPECT_EQ(tooltest::RunTool({in, "invert", out}).status, 0);
  }
  EXPECT_FALSE(HasTemporaryFile(dir.path()));
}

TEST(Interrupt, RemovesTheTemporaryFileAndExitsWithTheSignalsStatus) {
  tooltest::ScratchDir dir;
  const std::string in = dir / "big.bmp";
  tooltest::WriteBytes(in, qvtool::EncodeBmp(tooltest::AsymmetricPicture(4000, 3000)));
  int interrupted = 0;
  for (const int signal : {SIGINT, SIGTERM}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::filesystem::remove_all(dir / "out");
      std::filesystem::create_directory(dir / "out");
      // 36 MB written from the image's own rows: the temporary file lives a while.
      const pid_t pid = Start({"-q", in, dir / "out/o.bmp"}, Descriptors{});
      bool seen = false;
      for (int i = 0; i < 200000 && !seen; ++i) seen = HasTemporaryFile(dir / "out");
      if (seen) ::kill(pid, signal);
      const Spawned s = Finish(pid);
      if (s.status == 0) continue;  // finished before the signal came
      EXPECT_EQ(s.status, 128 + signal);
      EXPECT_FALSE(HasTemporaryFile(dir / "out")) << "a temporary file is left behind";
      EXPECT_FALSE(std::filesystem::exists(dir / "out/o.bmp"));
      ++interrupted;
      break;
    }
  }
  if (interrupted == 0) GTEST_SKIP() << "every run finished before it could be interrupted";
}

TEST(TextOutput, AFailedWriteOfStandardOutputIsStatusOne) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  tooltest::ScratchDir dir;
  const std::string in = dir / "in.bmp";
  tooltest::WriteBytes(in, qvtool::EncodeBmp(tooltest::AsymmetricPicture(8, 8)));
  const std::vector<std::vector<std::string>> commands = {
      {"info", in}, {"stats", in}, {"stats", "--json", in}, {"--help"}, {"--version"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    Descriptors d;
    d.out = "/dev/full";
    d.err = dir / "err";
    EXPECT_EQ(Spawn(args, d).status, 1);
    EXPECT_NE(tooltest::Slurp(dir / "err").find("standard output"), std::string::npos);
  }
}

TEST(Batch, DamagedFilesFailUnlessLenientAndThenCarryAWarning) {
  tooltest::ScratchDir dir;
  std::vector<std::uint8_t> cut = tooltest::MakeBmpFile(40, 4, 3, 8, 1, tooltest::FourColourTable(4),
                                                        tooltest::Rle8Stream(), {}, 4);
  cut.resize(cut.size() - 2);  // the end-of-bitmap code is gone
  tooltest::WriteBytes(dir / "cut.bmp", cut);
  tooltest::WriteBytes(dir / "good.bmp", qvtool::EncodeBmp(tooltest::AsymmetricPicture(5, 5)));
  tooltest::Run run = tooltest::RunTool({"-o", dir / "out", dir / "cut.bmp", dir / "good.bmp"});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("1 written, 1 failed"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "out/cut.bmp"));
  run = tooltest::RunTool({"--lenient", "-o", dir / "out", dir / "cut.bmp", dir / "good.bmp"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("2 written, 0 failed"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("warning: " + (dir / "cut.bmp") + ": truncated BMP"), std::string::npos) << run.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "out/cut.bmp"));
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(BatchMemory, EachFileCountsFromTheMomentItIsRead) {
  if (tooltest::ToolRunsUnderEmulator()) GTEST_SKIP() << "an emulator's own memory hides the tool's";
  // Sixteen files of 3 MB at sixteen at once, in a budget of about two: they must be
  // read in turn, not all at once before they wait.
  tooltest::ScratchDir dir;
  const qvimage::Image picture = tooltest::AsymmetricPicture(1000, 1000);
  const std::vector<std::uint8_t> bmp = qvtool::EncodeBmp(picture);
  std::vector<std::string> args{"-q", "-j16", "-t1", "-o", dir / "out"};
  for (char c = 'a'; c < 'a' + 16; ++c) {
    const std::string name = dir / (std::string(1, c) + ".bmp");
    tooltest::WriteBytes(name, bmp);
    args.push_back(name);
  }
  const std::uint64_t one = qvtool::FileMemoryCost(bmp.size(), 1000, 1000, {});
  args.insert(args.begin(), "--memory=" + std::to_string(2 * one));
  Descriptors d;
  d.err = dir / "err";
  const Spawned alone = Spawn({"-q", "-t1", dir / "a.bmp", dir / "alone.bmp"}, Descriptors{});
  ASSERT_EQ(alone.status, 0);
  const Spawned batch = Spawn(args, d);
  EXPECT_EQ(batch.status, 0) << tooltest::Slurp(dir / "err");
  // All sixteen files read at once would be 48 MB beside the budget's 2 files.
  EXPECT_LT(batch.peakKiB, alone.peakKiB + static_cast<long>(2 * one / 1024) + 6 * 1024)
      << "peak resident KiB; one file alone: " << alone.peakKiB;
}
#endif

}  // namespace
