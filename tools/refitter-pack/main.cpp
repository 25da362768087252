// refitter-pack: checks a patch and builds its container from a built refitter, a profile, an
// optional product table and a payload folder or ZIP. See usage below.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/refitter-pack/container_builder.h"
#include "tools/refitter-pack/pack_workspace.h"
#include "tools/refitter-pack/patch_check.h"

namespace {

constexpr int kUsageError = 2;
// Returned for faults found by the checks and for a build that fails.
constexpr int kFaults = 1;

constexpr const char* kUsage =
    "usage: refitter-pack --program REFITTER --profile PROFILE.ini [--products TABLE.ini]\n"
    "                     --payload DIR_OR_ZIP [--patch-version X.Y.Z.W] -o CONTAINER\n"
    "       refitter-pack --check --profile PROFILE.ini [--payload DIR_OR_ZIP]\n"
    "       refitter-pack -h | --help | --version\n"
    "Builds a patch container: the refitter program with the profile (and product table and\n"
    "version) inside it, the payload as a ZIP archive behind it and the archive's offset last.\n"
    "The profile and payload are checked first; a patch with any fault is not packed. --check\n"
    "only reports the faults. Exit status: 0 done, 1 faults or a failed build, 2 usage.\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "refitter-pack: %s\n%s", problem.c_str(), kUsage);
  return kUsageError;
}

struct Arguments {
  refitpack::PackOptions options;
  bool check = false;
};

// Nothing when the arguments are fine, else what is wrong with them.
std::optional<std::string> Parse(int argc, char** argv, Arguments& args) {
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    if (option == "--check") {
      args.check = true;
      continue;
    }
    // Unknown words are refused before a value is looked for, so a mistyped last option is
    // reported as unknown and not as lacking a value. It also leaves -o as the one option that can
    // reach the final else.
    const bool known = option == "--program" || option == "--profile" || option == "--products" ||
                       option == "--payload" || option == "--patch-version" || option == "-o";
    if (!known) return "unknown argument '" + std::string(option) + "'";
    if (i + 1 >= argc) return std::string(option) + " needs a value";
    std::string value = argv[++i];
    // An empty value is refused because the checks below take an empty path to mean that the
    // option was not given.
    if (value.empty()) return std::string(option) + " needs a value";
    refitpack::PackOptions& o = args.options;
    if (option == "--program") o.program = value;
    else if (option == "--profile") o.profile = value;
    else if (option == "--products") o.products = value;
    else if (option == "--payload") o.payload = value;
    else if (option == "--patch-version") o.patchVersion = value;
    else o.output = value;
  }
  const refitpack::PackOptions& o = args.options;
  if (o.profile.empty()) return "--profile is missing";
  // A check may leave out the payload and then covers the profile alone; packing needs it.
  if (args.check) {
    if (!o.program.empty() || o.products || o.patchVersion || !o.output.empty())
      return "--check takes only --profile and --payload";
    return std::nullopt;
  }
  if (o.program.empty()) return "--program is missing";
  if (o.payload.empty()) return "--payload is missing";
  if (o.output.empty()) return "-o is missing";
  if (o.patchVersion && !refitpack::IsVersionNumber(*o.patchVersion))
    return "--patch-version '" + *o.patchVersion + "' is not a version of up to four numbers below 65536 (e.g. 18.4.0.7)";
  return std::nullopt;
}

// Gathers the faults of profile and payload together, so one run reports them all. The payload can
// be empty here just with --check, since Parse refuses a build without one.
std::vector<std::string> Faults(const refitpack::PackOptions& options) {
  std::vector<std::string> faults = refitpack::CheckProfile(options.profile);
  if (!options.payload.empty()) {
    std::vector<std::string> payload = refitpack::CheckPayload(options.profile, options.payload);
    faults.insert(faults.end(), payload.begin(), payload.end());
  }
  return faults;
}

// Interrupted builds leave nothing behind: a thread takes the stop signals and removes the
// workspaces before the process ends.
void RemoveWorkspacesOnStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  // Blocked before the thread starts, so the thread inherits the mask and sigwait can collect the
  // signals. Left unblocked, their default action would end the process with the workspaces still
  // on disk.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The detached thread outlives this function, so it holds its own copy of the signal set.
  std::thread([signals] {
    int received = 0;
    sigwait(&signals, &received);
    // _exit runs no destructors, so the workspaces have to be removed explicitly first. The status
    // is 128 plus the signal number, such as 130 for SIGINT (2) or 143 for SIGTERM (15).
    refitpack::RemoveLiveWorkspaces();
    ::_exit(128 + received);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Searched ahead of Parse, so help and version are answered even beside faulty arguments, and
  // also where such a word stands as another option's value.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("refitter-pack %s\n", QB_PACK_VERSION);
      return 0;
    }
  }
  Arguments args;
  if (auto problem = Parse(argc, argv, args)) return Usage(*problem);

  std::vector<std::string> faults = Faults(args.options);
  for (const std::string& fault : faults) std::fprintf(stderr, "refitter-pack: %s\n", fault.c_str());
  // A single fault ends the run before the output or a workspace is touched.
  if (!faults.empty()) {
    std::fprintf(stderr, "refitter-pack: %zu fault%s; %s\n", faults.size(), faults.size() == 1 ? "" : "s",
                 args.check ? "this patch must not be packed" : "nothing was packed");
    return kFaults;
  }
  if (args.check) {
    // Without a payload both the " and " and the path print as empty strings, leaving just the
    // profile's name.
    std::printf("refitter-pack: %s%s%s: no faults\n", args.options.profile.c_str(),
                args.options.payload.empty() ? "" : " and ", args.options.payload.c_str());
    return 0;
  }

  // Has to come before BuildContainer creates its workspace. During the checks above the stop
  // signals keep their usual effect, as there is nothing to remove yet.
  RemoveWorkspacesOnStopSignals();
  std::string error = refitpack::BuildContainer(args.options);
  if (!error.empty()) {
    std::fprintf(stderr, "refitter-pack: %s\n", error.c_str());
    return kFaults;
  }
  return 0;
}
