#pragma once
// The test side of the file fault library (tests/support/file_faults): the environment that
// loads it into a program, the steps a clean run of the program takes on a file, and the
// versions it put in place.
//
// Thread: used by one test thread.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace filefaults {

struct Step {
  long index = 0;
  std::string kind;  // write, flush, rename or flush-folder
  std::string path;  // the file, "from -> to" for a rename, the folder for a folder flush
};

enum class Action { kFail, kKill };

// What the failed call reports: ENOSPC for a write, EIO for the rest.
int InjectedError(const Step& step);
const char* ActionName(Action action);

// The environment that records every step on the file `name` into `record`.
std::map<std::string, std::string> Recording(const std::string& name, const std::filesystem::path& record);
// The environment that makes step `index` on the file `name` fail, or the program die there.
std::map<std::string, std::string> Injecting(const std::string& name, long index, Action action);

// A file name as a test name: "ZELBridge.dat" -> "ZELBridge_dat".
std::string TestNameOf(std::string file);

// The steps a recording run wrote down, in order.
std::vector<Step> RecordedSteps(const std::filesystem::path& record);
// What a whole atomic replacement takes: write, flush, rename, flush the folder.
inline const std::vector<std::string> kReplacementKinds = {"write", "flush", "rename", "flush-folder"};
// The kinds among `kinds` that no step has.
std::vector<std::string> MissingKinds(const std::vector<Step>& steps, const std::vector<std::string>& kinds);
// The bytes of every version a recording run put in place, in order.
std::vector<std::string> RecordedVersions(const std::filesystem::path& record);

}  // namespace filefaults
