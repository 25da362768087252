// A shared library that the crash tests load from a folder of their own: it tries to take the
// fault signal for itself, then faults.

#include <signal.h>

namespace {

int* volatile g_nowhere = nullptr;

void OwnHandler(int) {}

}  // namespace

extern "C" [[gnu::visibility("default")]] void crash_plugin_fault();

extern "C" void crash_plugin_fault() {
  signal(SIGSEGV, OwnHandler);
  *g_nowhere = 1;
}
