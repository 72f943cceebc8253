#include <cstdio>
#include <string>

#include "desktop/desktop.h"
#include "toolkit/toolkit.h"
#include "window/command_line.h"
#include "window/runcontrol.h"

int main(int argc, char** argv) {
  const CommandLine line = parseCommandLine(programArguments(argc, argv));
  switch (line.action) {
    case CommandLine::Action::Run: return runProgram(line.ruleFile, line.desktop);
    case CommandLine::Action::Send: {
      useStartingConsole();
      std::string problem;
      if (sendControlCommand(line.command, problem)) return 0;
      std::fprintf(stderr, "pixelpress: %s\n", problem.c_str());
      return kExitFailure;
    }
    case CommandLine::Action::Help:
      useStartingConsole();
      std::fputs(usageText().c_str(), stdout);
      return 0;
    case CommandLine::Action::Version:
      useStartingConsole();
      std::printf("%s\n", versionText().c_str());
      return 0;
    case CommandLine::Action::Wrong: break;
  }
  useStartingConsole();
  std::fprintf(stderr, "pixelpress: %s\n\n%s", line.problem.c_str(), usageText().c_str());
  return kExitUsage;
}
