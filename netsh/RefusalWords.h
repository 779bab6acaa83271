// SPDX-License-Identifier: GPL-3.0-or-later
// The line the network shell writes when polkit does not let it change the network, and its
// reasons: netsh writes it, and the window, which tells the user in plain words, reads it. One
// definition for both sides.
#pragma once

#include <string_view>

namespace netsh::refusal {

// "netsh: not authorized to change the network: REASON; nothing was changed".
inline constexpr std::string_view kFront = "netsh: not authorized to change the network: ";
inline constexpr std::string_view kBack = "; nothing was changed";

// The reasons: the password dialog was closed without an answer; polkit said no (a wrong
// password, or a user that may not); nothing could ask for a password (what follows the words is
// advice, in parentheses).
inline constexpr std::string_view kDismissed = "the request for a password was dismissed";
inline constexpr std::string_view kRefused = "polkit refused";
inline constexpr std::string_view kNoAgent =
    "no authentication agent is running to ask for the password";

}  // namespace netsh::refusal
