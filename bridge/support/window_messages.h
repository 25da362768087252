#pragma once
// Messages posted to the main window, and the process-wide way to post them. Posting never
// blocks and never calls into the window directly: the window installs a poster that queues
// the message for its own thread. Without a window the message is dropped.

#include <cstdint>
#include <functional>

inline constexpr uint32_t UM_BRIDGECONTROL = 0x7E8;
inline constexpr uint32_t UM_LINKSTATE = 0x7E9;
inline constexpr uint32_t UM_LINKNOTE = 0x7EB;

using MainWindowPoster = std::function<void(uint32_t message, uint64_t wParam, int64_t lParam)>;

// Installs (or, with an empty poster, removes) the main window's poster.
void SetMainWindowPoster(MainWindowPoster poster);

// False when no main window exists.
bool PostToMainWindow(uint32_t message, uint64_t wParam, int64_t lParam);
