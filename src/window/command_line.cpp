#include "window/command_line.h"

#ifndef PIXELPRESS_VERSION
#error "the build gives the program's version as PIXELPRESS_VERSION"
#endif

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  auto wrong = [&line](const std::string& problem) {
    line.action = CommandLine::Action::Wrong;
    line.problem = problem;
    return line;
  };
  bool optionsEnded = false;
  for (const std::string& argument : arguments) {
    const bool option = !optionsEnded && argument.size() > 1 && argument[0] == '-';
    if (option) {
      if (argument == "--") {
        optionsEnded = true;
      } else if (argument == "--help" || argument == "-h") {
        // The first of --help and --version wins; later arguments are not looked at.
        return CommandLine{CommandLine::Action::Help, "", ""};
      } else if (argument == "--version" || argument == "-V") {
        return CommandLine{CommandLine::Action::Version, "", ""};
      } else if (argument.rfind("--capture=", 0) == 0) {
        const std::string way = argument.substr(std::string("--capture=").size());
        if (way == "auto")
          line.capture = ScreenCapture::Auto;
        else if (way == "gdi")
          line.capture = ScreenCapture::Gdi;
        else if (way == "duplication")
          line.capture = ScreenCapture::Duplication;
        else
          return wrong("unknown way to read the screen '" + way + "' (auto, gdi, duplication)");
      } else {
        return wrong("unknown option '" + argument + "'");
      }
    } else if (argument.empty()) {
      return wrong("an empty rule file name");
    } else if (!line.ruleFile.empty()) {
      return wrong("more than one rule file ('" + line.ruleFile + "', '" + argument + "')");
    } else {
      line.ruleFile = argument;
    }
  }
  return line;
}

std::string usageText() {
  return "Usage: pixelpress [--capture=WAY] [RULEFILE]\n"
         "       pixelpress --help | --version\n"
         "\n"
         "Presses keys when points of the screen show chosen colours. Each rule names a\n"
         "point, tests of its red, green and blue against thresholds, and a key to tap,\n"
         "hold down or release; while running, every rule is checked up to 1000 times a\n"
         "second.\n"
         "\n"
         "  RULEFILE       start with the rules of this file loaded, as \"L\" loads them\n"
         "  --capture=WAY  how Windows reads the screen: auto (the default: Desktop\n"
         "                 Duplication once it agrees with GDI), gdi, or duplication\n"
         "                 (unchecked; for a fullscreen game that reads as black);\n"
         "                 X11 has one way and takes any\n"
         "  -h, --help     show this text and exit\n"
         "  -V, --version  show the version and exit\n"
         "\n"
         "Hot keys, pressed anywhere on the desktop:\n"
         "  A+D  put the cursor's position into the rule editor\n"
         "  A+C  put the colour under the cursor into the rule editor\n"
         "  A+R  start the run (with at least one rule)\n"
         "  A+W  stop the run\n"
         "\n"
         "Closing the window releases every rule's key. Exit status: 0 after a normal\n"
         "end, 1 without a display or when its connection is lost, 2 for a wrong\n"
         "command line.\n"
         "More in the README (share/doc/pixelpress, or README.txt beside the .exe) and in\n"
         "the manual page pixelpress(1).\n";
}

std::string versionText() {
  return std::string("pixelpress ") + PIXELPRESS_VERSION;
}
