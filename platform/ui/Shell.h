// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop shell's "open" verb.
#pragma once

#include <string_view>

// Opens the file at `path` with the desktop's default program. False when the desktop cannot
// open it for this process: no launcher is installed, or the process runs as root, for which
// the desktop's browsers refuse to start (and a launcher would fail without a word).
bool ShellOpen(std::string_view path);
