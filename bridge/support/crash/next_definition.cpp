#include "bridge/support/crash/next_definition.h"

#include <dlfcn.h>

#include <cstdio>

namespace crash {

void* NextDefinition(const char* name) {
  // Sanitizer runtimes export their interceptor of `name` as `__interceptor_<name>`.
  char interceptor[64];
  const int length = std::snprintf(interceptor, sizeof interceptor, "__interceptor_%s", name);
  if (length > 0 && static_cast<unsigned>(length) < sizeof interceptor) {
    if (void* address = dlsym(RTLD_DEFAULT, interceptor)) return address;
  }
  return dlsym(RTLD_NEXT, name);
}

}  // namespace crash
