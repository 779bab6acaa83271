// The desktop shell's "open" verb.
#pragma once

#include <string_view>

// Opens the file at `path` with the desktop's default program; the outcome is not reported.
void ShellOpen(std::string_view path);
