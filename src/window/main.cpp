#include <cstdio>

#include "toolkit/toolkit.h"
#include "window/command_line.h"
#include "window/runcontrol.h"

int main(int argc, char** argv) {
  const CommandLine line = parseCommandLine(programArguments(argc, argv));
  switch (line.action) {
    case CommandLine::Action::Run: return runProgram(line.ruleFile, line.capture);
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
