// refitter-pack: builds a patch container from a built refitter, a profile, an optional product
// table and a payload folder or ZIP.
//
//   refitter-pack --program build/bin/refitter --profile PROFILE.ini [--products TABLE.ini]
//                 --payload DIR_OR_ZIP [--version 1.2.3.4] -o CONTAINER

#include <cstdio>
#include <string_view>

#include "tools/refitter-pack/container_builder.h"

namespace {

int Usage() {
  std::fputs(
      "usage: refitter-pack --program REFITTER --profile PROFILE.ini [--products TABLE.ini]\n"
      "                     --payload DIR_OR_ZIP [--version X.Y.Z.W] -o CONTAINER\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  refitpack::PackOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (option == "--program") options.program = value;
    else if (option == "--profile") options.profile = value;
    else if (option == "--products") options.products = value;
    else if (option == "--payload") options.payload = value;
    else if (option == "--version") options.version = value;
    else if (option == "-o") options.output = value;
    else return Usage();
  }
  if (options.program.empty() || options.profile.empty() || options.payload.empty() || options.output.empty())
    return Usage();
  std::string error = refitpack::BuildContainer(options);
  if (!error.empty()) {
    std::fprintf(stderr, "refitter-pack: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
