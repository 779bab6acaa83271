// SPDX-License-Identifier: GPL-3.0-or-later
// A trial switch: the configuration is applied, then kept only when "yes" comes in time on
// standard input; otherwise the previous one is put back. Hang-ups are ignored meanwhile, so that
// a lost terminal or ssh session ends in the way back, not in a half-kept switch.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "Transaction.h"
#include "TrialWords.h"

namespace netsh {

// The longest trial, in seconds.
inline constexpr int kMaxTrialSeconds = trial::kMaxSeconds;

// The trial's seconds from a command-line word; nothing when it is not a whole number from 1 to
// kMaxTrialSeconds.
std::optional<int> trialSeconds(const std::string& word);

// Makes a hang-up harmless and a closed standard output an error rather than a death, for the
// whole trial (the answer and the way back must not depend on the terminal).
void prepareForTrial();

// The script of "exec --try SECONDS -": standard input holds its length in bytes (decimal, 1 or
// more, no leading zero) on a line of its own, then the script, then the answer, which stays
// unread. The script must come within 10 s. Throws files::Error.
std::string readFramedScript(int fd);

// The script of "exec -" that root runs for another user: all of the input, whose end must come
// within the same 10 s as a framed script, at most files::kReadLimit bytes. Throws files::Error.
std::string readScriptWithin(int fd);

// After a successful transaction.apply(): says "applied" on out, waits up to `seconds` for a
// line on standard input, and keeps the configuration when it is "yes"; any other line, the end
// of the input, the time running out or a termination signal puts the previous configuration
// back. The verdict is the last line on out. Returns the exit status: 0 when kept.
// `settled` is called once the trial is settled either way (kept, or put back), before the verdict
// is said.
int awaitAnswer(Transaction& transaction, int seconds, std::ostream& out, std::ostream& err,
                const std::function<void()>& settled = {});

}  // namespace netsh
