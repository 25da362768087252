// Applying a patch over a full installation, against a durable unzip and copy of the same
// payload: `unzip -q`, `cp -a` over an installation like it, then `sync -f`. Both sides run
// side by side in each round (their order alternating), each after a `sync` so neither pays
// for what the other left unwritten. Cases: many small files (600 x 64 KiB), the large payload
// of files of 4 KiB to 128 KiB (200 MiB, 3,111 files), and one file of 64 KiB, whose peak
// memory is the figure the others must stay within 8 MiB of (memory must not grow with the
// payload). Prints each round, the median and range of each side, their ratio, and fails when
// the memory rule is broken or the installation was not updated.
//
//   bench_patch_apply [--rounds N] [--megabytes M]     (defaults 5 and 200)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tools/refitter-pack/container_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr long kMemoryAllowanceKiB = 8 * 1024;

struct Measure {
  double seconds = 0;
  long peakKiB = 0;
  int status = -1;
};

// Runs argv with the given extra environment; wall time and the child's peak resident size.
Measure Run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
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
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return m;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.peakKiB = usage.ru_maxrss;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

void Must(const Measure& m, const char* what) {
  if (m.status == 0) return;
  std::fprintf(stderr, "%s failed with status %d\n", what, m.status);
  std::exit(1);
}

void WriteBytes(const fs::path& file, const std::vector<char>& buffer, std::size_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(size));
}

// Files in nested folders, half random and half text-like, so that deflate has real work and
// the archive stays large: `count` files of `size`, or files of 4 KiB to 128 KiB until `bytes`.
struct PayloadShape {
  std::uint64_t bytes = 0;
  std::size_t count = 0;
  std::size_t size = 0;
};

// The old version of the tree has the same names and sizes with other bytes.
std::size_t MakeTree(const fs::path& root, const PayloadShape& shape, bool old) {
  std::mt19937_64 random(42);
  std::vector<char> buffer(128 * 1024);
  std::uint64_t written = 0;
  std::size_t files = 0;
  for (int n = 0; shape.count != 0 ? files < shape.count : written < shape.bytes; ++n, ++files) {
    fs::path folder = root / ("dir" + std::to_string(n % 20)) / ("sub" + std::to_string(n % 7));
    std::size_t size = shape.count != 0 ? shape.size : 4 * 1024 + random() % (124 * 1024);
    for (std::size_t i = 0; i < size; ++i) {
      char c = (n % 2 == 0) ? static_cast<char>(random()) : static_cast<char>('a' + (i * 7 + n) % 26);
      buffer[i] = old ? static_cast<char>(c ^ 0x20) : c;
    }
    WriteBytes(folder / ("file" + std::to_string(n) + ".bin"), buffer, size);
    written += size;
  }
  return files;
}

std::string Bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::uint64_t TreeBytes(const fs::path& root) {
  std::uint64_t bytes = 0;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) bytes += e.file_size();
  return bytes;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct CaseResult {
  std::vector<double> patch, baseline, ratio;
  long patchPeakKiB = 0, baselinePeakKiB = 0;
  bool updated = true;
};

// One case: payload, container, ZIP and the old installation made once; then the rounds.
CaseResult RunCase(const fs::path& base, const std::string& refitter, const PayloadShape& shape, int rounds) {
  fs::remove_all(base);
  const fs::path payload = base / "payload/AP12/QB-Folder";
  const std::size_t files = MakeTree(payload, shape, false);
  MakeTree(base / "old", shape, true);
  std::ofstream(base / "old/ZEL.exe") << "old";
  std::ofstream(base / "profile.ini") << "[Info]\nCaption=bench\nPath=" << (base / "install").string()
                                      << "\nFileName=ZEL.exe\nIsCheckVer=0\nZipName=AP12\n";
  refitpack::PackOptions pack{refitter, base / "profile.ini", std::nullopt, base / "payload", base / "patch.exe", std::nullopt};
  std::string error = refitpack::BuildContainer(pack);
  if (error.empty()) error = refitpack::ZipFolder(base / "payload", base / "payload.zip");
  if (!error.empty()) {
    std::fprintf(stderr, "pack failed: %s\n", error.c_str());
    std::exit(1);
  }
  std::printf("\n%zu files, %.1f MiB; archive %.1f MiB; installation of %zu older files\n", files,
              TreeBytes(base / "payload") / 1048576.0, fs::file_size(base / "payload.zip") / 1048576.0, files + 1);

  CaseResult result;
  const std::string installCp = (base / "install-cp").string();
  for (int round = 0; round < rounds; ++round) {
    for (const char* install : {"install", "install-cp"}) {
      fs::remove_all(base / install);
      Must(Run({"cp", "-a", (base / "old").string(), (base / install).string()}), "preparing the installation");
    }
    fs::remove_all(base / "root");
    fs::remove_all(base / "unzipped");
    Measure patch, unzip, copy, sync;
    std::function<void()> sides[] = {
        [&] { patch = Run({(base / "patch.exe").string(), "/s"}, {"QB_ROOT=" + (base / "root").string()}); },
        [&] {
          unzip = Run({"unzip", "-q", "-o", (base / "payload.zip").string(), "-d", (base / "unzipped").string()});
          copy = Run({"cp", "-a", (base / "unzipped/AP12/QB-Folder/.").string(), installCp});
          sync = Run({"sync", "-f", installCp});
        },
    };
    // Each side starts with nothing of the other's unwritten; the order alternates.
    for (int side : {round % 2, 1 - round % 2}) {
      Must(Run({"sync"}), "sync");
      sides[side]();
    }
    Must(patch, "refitter /s");
    Must(unzip, "unzip");
    Must(copy, "cp -a");
    Must(sync, "sync -f");
    const double baseline = unzip.seconds + copy.seconds + sync.seconds;
    result.patch.push_back(patch.seconds);
    result.baseline.push_back(baseline);
    result.ratio.push_back(patch.seconds / baseline);
    result.patchPeakKiB = std::max(result.patchPeakKiB, patch.peakKiB);
    result.baselinePeakKiB = std::max({result.baselinePeakKiB, unzip.peakKiB, copy.peakKiB});
    std::printf("  round %d: refitter %.3f s, unzip %.3f + cp -a %.3f + sync -f %.3f = %.3f s, ratio %.2f\n", round + 1,
                patch.seconds, unzip.seconds, copy.seconds, sync.seconds, baseline, patch.seconds / baseline);
    std::fflush(stdout);
    const std::string last = "dir" + std::to_string((files - 1) % 20) + "/sub" + std::to_string((files - 1) % 7) +
                             "/file" + std::to_string(files - 1) + ".bin";
    for (const std::string& file : {std::string("dir0/sub0/file0.bin"), last}) {
      result.updated = result.updated && Bytes(base / "install" / file) == Bytes(payload / file) &&
                       Bytes(base / "install-cp" / file) == Bytes(payload / file);
    }
  }
  fs::remove_all(base);
  return result;
}

void Report(const char* name, const CaseResult& r) {
  auto range = [](const std::vector<double>& v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f (%.3f-%.3f)", Median(v), *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return std::string(text);
  };
  std::printf("%s:\n  refitter /s                  : %s s, peak RSS %.1f MiB\n", name, range(r.patch).c_str(),
              r.patchPeakKiB / 1024.0);
  std::printf("  unzip -q + cp -a + sync -f   : %s s, peak RSS %.1f MiB\n", range(r.baseline).c_str(),
              r.baselinePeakKiB / 1024.0);
  std::printf("  ratio                        : %s (median, range of the rounds)\n", range(r.ratio).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::uint64_t megabytes = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::strtoull(argv[i + 1], nullptr, 10);
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string refitter = (self.parent_path() / "refitter").string();
  // Beside the build, not in /tmp: the same file system as an installation would be, never memory.
  const fs::path base = self.parent_path().parent_path() / ("bench-patch-" + std::to_string(::getpid()));
  std::ifstream load("/proc/loadavg");
  std::string loadText;
  std::getline(load, loadText);
  std::printf("load average at start: %s; %d rounds per case\n", loadText.c_str(), rounds);

  const CaseResult one = RunCase(base, refitter, {0, 1, 64 * 1024}, rounds);
  const CaseResult small = RunCase(base, refitter, {0, 600, 64 * 1024}, rounds);
  const CaseResult large = RunCase(base, refitter, {megabytes << 20, 0, 0}, rounds);
  std::printf("\n");
  Report("one file of 64 KiB", one);
  Report("600 x 64 KiB", small);
  Report((std::to_string(megabytes) + " MiB of files of 4-128 KiB").c_str(), large);
  std::printf("ratios: 600 x 64 KiB %.2f, %llu MiB %.2f (refitter / unzip -q + cp -a + sync -f, medians)\n",
              Median(small.ratio), static_cast<unsigned long long>(megabytes), Median(large.ratio));

  int status = 0;
  if (!one.updated || !small.updated || !large.updated) {
    std::fprintf(stderr, "the patch did not update the installation\n");
    status = 1;
  }
  for (const CaseResult* r : {&small, &large}) {
    if (r->patchPeakKiB > one.patchPeakKiB + kMemoryAllowanceKiB) {
      std::fprintf(stderr, "peak memory %.1f MiB grew with the payload (one file: %.1f MiB)\n", r->patchPeakKiB / 1024.0,
                   one.patchPeakKiB / 1024.0);
      status = 1;
    }
  }
  return status;
}
