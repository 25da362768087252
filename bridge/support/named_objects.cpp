/*
 * Opens shared events and mutexes by prefixed name, or makes private ones when no name is given.
 */
#include "bridge/support/named_objects.h"

#include <string>

#include "platform/named_object.h"

namespace {

std::string GlobalName(const char* name) { return std::string("Global\\") + name; }

}  // namespace

std::unique_ptr<platform::Event> OpenNamedEvent(const char* name, bool manualReset) {
  const auto mode = manualReset ? platform::Event::ResetMode::kManual
                                : platform::Event::ResetMode::kAuto;
  // Checked before GlobalName, which cannot take a null name and would turn an empty one into the
  // bare prefix shared by all.
  if (name == nullptr || *name == '\0') return std::make_unique<platform::Event>(mode);
  return platform::OpenOrCreateNamedEvent(GlobalName(name), mode);
}

std::unique_ptr<platform::Mutex> OpenNamedMutex(const char* name) {
  if (name == nullptr || *name == '\0') return std::make_unique<platform::Mutex>();
  return platform::OpenOrCreateNamedMutex(GlobalName(name));
}
