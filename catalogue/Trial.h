// SPDX-License-Identifier: GPL-3.0-or-later
// A switch on trial: applied through "netsh exec --try SECONDS", and kept only when the user
// confirms it in time; otherwise the network shell puts the previous configuration back by
// itself (captured by it just before the switch, never filed in the catalogue). Made for
// switching a machine that is reached over the very network being switched.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "catalogue/Catalogue.h"
#include "netsh/TrialWords.h"
#include "platform/Files.h"
#include "platform/Launcher.h"

// How a trial ended.
enum class TrialVerdict {
  Kept,      // confirmed in time
  Reverted,  // not confirmed: the previous configuration is back
  Failed,    // not applied at all, or the previous configuration could not all be put back
};

class TrialSwitch {
 public:
  // The seconds a trial waits for its confirmation unless told otherwise.
  static constexpr int kDefaultSeconds = 30;
  // The longest trial the network shell takes.
  static constexpr int kMaxSeconds = netsh::trial::kMaxSeconds;

  // Applies the configuration on trial for `seconds` and returns once the network shell has
  // applied it (applied()) or failed. With `netshErrors`, the end of the network shell's standard
  // error is collected there (at most launch::kErrorTailLimit bytes), else it goes to ours. Throws
  // Exception for a record that ApplyConfig refuses, or when the network shell cannot be started.
  TrialSwitch(const _NetConfig& config, int seconds, std::string* netshErrors = nullptr);
  // A trial still undecided is put back (as if not confirmed) and waited for.
  ~TrialSwitch();
  TrialSwitch(const TrialSwitch&) = delete;
  TrialSwitch& operator=(const TrialSwitch&) = delete;

  bool applied() const { return applied_; }
  int seconds() const { return seconds_; }

  // True once the network shell has decided without us (the time ran out, a signal), without
  // waiting.
  bool decidedAlready();
  // The descriptor that becomes readable when the network shell says its verdict; for poll().
  int verdictDescriptor() const;

  // Confirms the switch; the verdict (Reverted when the time had already run out).
  TrialVerdict keep() { return answer("yes"); }
  // Gives the user's answer: "yes" keeps the switch, anything else puts the previous
  // configuration back now.
  TrialVerdict answer(std::string_view line);
  // Puts the previous configuration back now.
  TrialVerdict revert();
  // Waits for the network shell's own verdict (the time running out).
  TrialVerdict verdict();

  // The network shell's last words on standard output ("kept", "reverted: WHY; ...").
  const std::string& verdictLine() const { return lastLine_; }

 private:
  // Reads the shell's output until a whole line comes (true) or the output ends (false), keeping
  // its standard error meanwhile.
  bool readLine(std::string& line);
  // Copies the end of the shell's standard error read so far to the caller's string.
  void keepErrors();
  TrialVerdict finish();

  int seconds_;
  std::string* errors_;
  files::UniqueFd lock_;
  files::UniqueFd in_;  // the answer
  // The shell: its output says "applied ...", then the verdict.
  std::unique_ptr<launch::Child> child_;
  std::string pending_;  // output read past the last line
  std::string lastLine_;
  bool applied_ = false;
  bool done_ = false;
  TrialVerdict result_ = TrialVerdict::Failed;
};

// Whether this program is used from another machine, over the network that a switch may cut:
// an ssh session (SSH_CONNECTION), a remote desktop session (XRDP_SESSION), or an X display on
// another host. Each argument may be null (unset); `hostName` is this machine's name.
bool RemoteSession(const char* sshConnection, const char* xrdpSession, const char* display,
                   std::string_view hostName);
// The same for this process's environment.
bool RemoteSession();
