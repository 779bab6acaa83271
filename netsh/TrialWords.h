// SPDX-License-Identifier: GPL-3.0-or-later
// What a trial switch ("netsh exec --try") says on standard output, line by line, and its
// longest time: the network shell writes them, and the window and lanvanectl, which run it, read
// them. One definition for both sides.
#pragma once

#include <string>
#include <string_view>

namespace netsh::trial {

// The longest trial, in seconds.
inline constexpr int kMaxSeconds = 3600;

// The first line, once the configuration is applied: "applied; answer ...".
inline constexpr std::string_view kApplied = "applied";
// The last line: the switch is kept.
inline constexpr std::string_view kKept = "kept";
// The last line when the previous configuration is back: "reverted: WHY; ..." .
inline constexpr std::string_view kReverted = "reverted: ";
// The last line when it is only partly back: "not kept: WHY; ...".
inline constexpr std::string_view kNotKept = "not kept: ";

inline std::string revertedLine(std::string_view why) {
  return std::string(kReverted) + std::string(why) + "; the previous configuration is back";
}
inline std::string notKeptLine(std::string_view why) {
  return std::string(kNotKept) + std::string(why) +
         "; the previous configuration is only partly back";
}

}  // namespace netsh::trial
