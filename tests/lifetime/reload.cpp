// Unloading and loading the image library again while its helper threads exist: the
// program links neither library; it loads libqvimage with dlopen, walks an image on
// several threads (which starts the helpers), closes it, and loads it again, three
// times. The library stays mapped after dlclose (the helpers run its code), so the
// second load finds the same library, with its thread setting.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using AllocFlags = void* (*)(std::uint16_t, std::uint32_t);
using Free = void (*)(void*);
using SetThreads = std::int16_t (*)(std::int16_t);
using GetThreads = std::int16_t (*)();
using Blur = std::int16_t (*)(void*, std::uint32_t, std::uint16_t, std::uint16_t);

int g_failures = 0;
void Check(bool ok, const char* what, int round) {
  if (!ok) {
    std::fprintf(stderr, "round %d: %s\n", round, what);
    ++g_failures;
  }
}

template <class F>
F Symbol(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

// A 24-bit image of 1024 x 2048 (6 MiB: several threads' worth), with a pattern.
void* MakeImage(AllocFlags alloc) {
  const std::uint32_t width = 1024, rows = 2048, stride = width * 3;
  auto* block = static_cast<std::uint8_t*>(alloc(0x42, 40 + stride * rows));
  if (block == nullptr) return nullptr;
  const std::uint32_t header[3] = {40, width, rows};
  std::memcpy(block, header, sizeof header);
  const std::uint16_t planesAndBits[2] = {1, 24};
  std::memcpy(block + 12, planesAndBits, sizeof planesAndBits);
  for (std::uint32_t i = 0; i < stride * rows; ++i) block[40 + i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  return block;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s path/to/libqvimage.so\n", argv[0]);
    return 2;
  }
  std::vector<std::uint8_t> expected;
  for (int round = 0; round < 3; ++round) {
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "dlopen: %s\n", dlerror());
      return 1;
    }
    const auto alloc = Symbol<AllocFlags>(library, "QVMM_ALLOCFLAGS");
    const auto release = Symbol<Free>(library, "QVMM_FREE");
    const auto setThreads = Symbol<SetThreads>(library, "QVIP_SETTHREADS");
    const auto getThreads = Symbol<GetThreads>(library, "QVIP_GETTHREADS");
    const auto blur = Symbol<Blur>(library, "QVIP_FILTERBLUR");
    if (!alloc || !release || !setThreads || !getThreads || !blur) {
      std::fprintf(stderr, "a symbol is missing\n");
      return 1;
    }
    void* image = MakeImage(alloc);
    Check(image != nullptr, "no image", round);
    if (round == 0) {
      Check(getThreads() == 1, "a fresh library runs on one thread", round);
      Check(blur(image, 0, 7, 0) == 1, "blur on one thread", round);
      const auto* bytes = static_cast<const std::uint8_t*>(image);
      expected.assign(bytes, bytes + 40 + 1024 * 3 * 2048);
      release(image);
      image = MakeImage(alloc);
      setThreads(4);
    } else {
      Check(getThreads() != 1, "the reloaded library is the same, with its setting", round);
    }
    Check(blur(image, 0, 7, 0) == 1, "blur on threads", round);
    Check(std::memcmp(image, expected.data(), expected.size()) == 0, "bytes as at one thread",
          round);
    release(image);
    dlclose(library);
    void* still = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
    Check(still != nullptr, "the library stays mapped after dlclose", round);
    if (still != nullptr) dlclose(still);
    // The helpers sleep in the library's code meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (g_failures == 0) std::puts("reload: 3 rounds, library kept mapped, bytes as at one thread");
  return g_failures == 0 ? 0 : 1;
}
