// Applying a patch with a large payload of many files, against unpacking and copying the same
// payload with unzip and cp -a. Prints wall time and peak memory of each side and their ratio,
// and fails when the patch program's peak memory shows it held the archive whole.
//
//   bench_patch_apply [payload megabytes, default 200]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tools/refitter-pack/container_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Measure {
  double seconds = 0;
  long peakKiB = 0;
  int status = -1;
};

// Runs argv with the given extra environment; wall time and the child's peak resident size.
Measure Run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> env, args;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> words = argv;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Measure m;
  pid_t pid = 0;
  auto start = Clock::now();
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) return m;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.peakKiB = usage.ru_maxrss;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

// Files of 4 KiB to 128 KiB in nested folders, half random and half text-like, so that
// deflate has real work and the archive stays large.
uint64_t MakePayload(const fs::path& root, uint64_t bytes) {
  std::mt19937_64 random(42);
  uint64_t written = 0;
  std::vector<char> buffer(128 * 1024);
  for (int n = 0; written < bytes; ++n) {
    fs::path folder = root / ("dir" + std::to_string(n % 20)) / ("sub" + std::to_string(n % 7));
    fs::create_directories(folder);
    std::size_t size = 4 * 1024 + random() % (124 * 1024);
    for (std::size_t i = 0; i < size; ++i)
      buffer[i] = (n % 2 == 0) ? static_cast<char>(random()) : static_cast<char>('a' + (i * 7 + n) % 26);
    std::ofstream(folder / ("file" + std::to_string(n) + ".bin"), std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(size));
    written += size;
  }
  return written;
}

std::string ProgramBeside(const char* self, const char* name) { return (fs::path(self).parent_path() / name).string(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string refitter = ProgramBeside(self.c_str(), "refitter");
  fs::path base = fs::temp_directory_path() / ("qb-bench-patch-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);

  const uint64_t payloadBytes = MakePayload(base / "payload/AP12/QB-Folder", megabytes << 20);
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(base / "payload")) files += e.is_regular_file();
  std::ofstream(base / "profile.ini") << "[Info]\nCaption=bench\nPath=" << (base / "install").string()
                                      << "\nFileName=ZEL.exe\nIsCheckVer=0\nZipName=AP12\n";
  refitpack::PackOptions pack{refitter, base / "profile.ini", std::nullopt, base / "payload", base / "patch.exe", std::nullopt};
  auto packStart = Clock::now();
  std::string error = refitpack::BuildContainer(pack);
  double packSeconds = std::chrono::duration<double>(Clock::now() - packStart).count();
  if (!error.empty()) {
    std::fprintf(stderr, "pack failed: %s\n", error.c_str());
    return 1;
  }
  error = refitpack::ZipFolder(base / "payload", base / "payload.zip");
  if (!error.empty()) {
    std::fprintf(stderr, "zip failed: %s\n", error.c_str());
    return 1;
  }
  const auto archiveBytes = fs::file_size(base / "payload.zip");
  std::printf("payload: %zu files, %.1f MiB; archive %.1f MiB (packed in %.2f s)\n", files, payloadBytes / 1048576.0,
              archiveBytes / 1048576.0, packSeconds);

  constexpr int kRounds = 3;
  std::vector<double> patchTimes, baseTimes;
  long patchPeak = 0, basePeak = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each side starts from an installation holding an older copy of one file.
    for (const char* install : {"install", "install-cp"}) {
      fs::remove_all(base / install);
      fs::create_directories(base / install);
      std::ofstream(base / install / "ZEL.exe") << "old";
    }
    fs::remove_all(base / "root");
    fs::remove_all(base / "unzipped");
    Measure patch = Run({(base / "patch.exe").string(), "/s"}, {"QB_ROOT=" + (base / "root").string()});
    Measure unzip = Run({"unzip", "-q", "-o", (base / "payload.zip").string(), "-d", (base / "unzipped").string()}, {});
    Measure copy = Run({"cp", "-a", (base / "unzipped/AP12/QB-Folder/.").string(), (base / "install-cp").string()}, {});
    if (patch.status != 0 || unzip.status != 0 || copy.status != 0) {
      std::fprintf(stderr, "a run failed: refitter %d, unzip %d, cp %d\n", patch.status, unzip.status, copy.status);
      return 1;
    }
    patchTimes.push_back(patch.seconds);
    baseTimes.push_back(unzip.seconds + copy.seconds);
    patchPeak = std::max(patchPeak, patch.peakKiB);
    basePeak = std::max({basePeak, unzip.peakKiB, copy.peakKiB});
  }

  std::ifstream log(base / "patch.log");
  std::string logText((std::istreambuf_iterator<char>(log)), {});
  bool updated = logText.find("ErrorCode=0") != std::string::npos &&
                 fs::file_size(base / "install/dir0/sub0/file0.bin") == fs::file_size(base / "install-cp/dir0/sub0/file0.bin");
  double patchSeconds = Median(patchTimes), baseSeconds = Median(baseTimes);
  std::printf("refitter /s      : %.2f s (median of %d), peak RSS %.1f MiB\n", patchSeconds, kRounds, patchPeak / 1024.0);
  std::printf("unzip + cp -a    : %.2f s (median of %d), peak RSS %.1f MiB\n", baseSeconds, kRounds, basePeak / 1024.0);
  std::printf("wall time ratio  : %.2f (refitter / unzip + cp -a)\n", patchSeconds / baseSeconds);
  fs::remove_all(base);

  if (!updated) {
    std::fprintf(stderr, "the patch did not update the installation\n");
    return 1;
  }
  // A large archive is streamed, never held whole: the peak stays far below its size.
  if (archiveBytes > (64u << 20) && static_cast<uint64_t>(patchPeak) * 1024 > archiveBytes / 2) {
    std::fprintf(stderr, "peak memory %.1f MiB is not far below the archive\n", patchPeak / 1024.0);
    return 1;
  }
  return 0;
}
