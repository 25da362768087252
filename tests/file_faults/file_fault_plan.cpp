/*
 * Builds the environment variables that preload the fault library into a program, and reads back
 * what a recording run left on disk. A test first runs the program with Recording, gets the steps
 * with RecordedSteps, then passes a step's index to Injecting for each faulty run. Both
 * environments share the base made by Loading and differ only in the variables added to it.
 */
#include "tests/file_faults/file_fault_plan.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/file_bytes.h"

namespace filefaults {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> Loading(const std::string& name) {
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  // A shared AddressSanitizer runtime wants to be loaded first; the library has no checks
  // of its own, so order does not matter to it.
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  return {{"LD_PRELOAD", QB_FILE_FAULTS_LIBRARY}, {"ASAN_OPTIONS", asan}, {"QB_FAULT_FILE", name}};
}

}  // namespace

// Tests look for this error's text in the program's output, so it must match what the library
// makes the call report.
int InjectedError(const Step& step) { return step.kind == "write" ? ENOSPC : EIO; }

const char* ActionName(Action action) { return action == Action::kFail ? "fail" : "kill"; }

std::map<std::string, std::string> Recording(const std::string& name, const fs::path& record) {
  auto env = Loading(name);
  env["QB_FAULT_RECORD"] = record.string();
  return env;
}

std::map<std::string, std::string> Injecting(const std::string& name, long index, Action action) {
  auto env = Loading(name);
  env["QB_FAULT_STEP"] = std::to_string(index);
  env["QB_FAULT_ACTION"] = ActionName(action);
  return env;
}

std::vector<std::string> MissingKinds(const std::vector<Step>& steps, const std::vector<std::string>& kinds) {
  std::vector<std::string> missing;
  for (const std::string& kind : kinds) {
    // An empty result means every kind occurred; with only write and rename steps, flush and
    // flush-folder come back, in the order of kinds.
    if (std::none_of(steps.begin(), steps.end(), [&](const Step& s) { return s.kind == kind; })) missing.push_back(kind);
  }
  return missing;
}

std::vector<Step> RecordedSteps(const fs::path& record) {
  std::vector<Step> steps;
  std::ifstream in(record);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Step step;
    fields >> step.index >> step.kind;
    // Takes the rest of the line, because a rename's path contains spaces, as in "a -> b".
    std::getline(fields >> std::ws, step.path);
    steps.push_back(step);
  }
  return steps;
}

std::vector<std::string> RecordedVersions(const fs::path& record) {
  std::vector<std::pair<long, fs::path>> files;
  const std::string prefix = record.filename().string() + ".version-";
  for (const auto& entry : fs::directory_iterator(record.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) files.emplace_back(std::stol(name.substr(prefix.size())), entry.path());
  }
  // Sorts by the number parsed from the name, so version 10 follows version 2, which sorting by
  // text would reverse.
  std::sort(files.begin(), files.end());
  std::vector<std::string> versions;
  for (const auto& [index, file] : files) versions.push_back(testsupport::ReadFile(file));
  return versions;
}

// GoogleTest accepts only letters, digits and underscores in parameterized test names.
std::string TestNameOf(std::string file) {
  for (char& c : file)
    if (c == '.') c = '_';
  return file;
}

}  // namespace filefaults
