#pragma once
// The status note a failed first connection leaves in the main window.

#include <string>

std::string NoteForLoginResult(int loginResult);
