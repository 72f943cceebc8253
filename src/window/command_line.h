#pragma once

// The program's command line: pixelpress [--help | --version | --send=COMMAND |
// [--capture=WAY] [--desktop=DESKTOP] [--priority=WHICH] RULEFILE].

#include <string>
#include <vector>

#include "desktop/desktop.h"

struct CommandLine {
  enum class Action {
    Run,      // open the window, with ruleFile's rules loaded when one was given
    Help,     // the usage on standard output, status 0
    Version,  // "pixelpress VERSION" on standard output, status 0
    Send,     // hand a command to the running program (sendControlCommand)
    Wrong,    // the problem and the usage on standard error, status 2
  };
  Action action = Action::Run;
  std::string ruleFile;  // empty when none was given
  std::string problem;   // for Wrong: what was wrong, one line
  // --capture=auto|gdi|duplication, --desktop=auto|x11|wayland|gnome|portal,
  // --priority=raised|normal
  DesktopOptions desktop;
  ControlCommand command = ControlCommand::Point;  // for Send
};

// The arguments after the program's name, as UTF-8. Options start with "-"; "--" ends
// them, so a rule file whose name starts with "-" can still be given.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The usage text: what the program does, the hot keys, the options, where to read more.
std::string usageText();
// "pixelpress 1.0.0".
std::string versionText();

// Exit statuses besides 0 (a normal end).
constexpr int kExitFailure = 1;  // no display, or the display's connection was lost
constexpr int kExitUsage = 2;    // a wrong command line
