#include "window/command_line.h"

#include <utility>

#ifndef PIXELPRESS_VERSION
#error "the build gives the program's version as PIXELPRESS_VERSION"
#endif

namespace {

// A value among the words an option takes: false when it is none of them.
template <class T, std::size_t N>
bool choose(const std::string& word, const std::pair<const char*, T> (&choices)[N], T& into) {
  for (const auto& [name, value] : choices) {
    if (word != name) continue;
    into = value;
    return true;
  }
  return false;
}

constexpr std::pair<const char*, ScreenCapture> kCaptures[] = {
    {"auto", ScreenCapture::Auto},
    {"gdi", ScreenCapture::Gdi},
    {"duplication", ScreenCapture::Duplication}};
constexpr std::pair<const char*, DesktopChoice> kDesktops[] = {{"auto", DesktopChoice::Auto},
                                                               {"x11", DesktopChoice::X11},
                                                               {"wayland", DesktopChoice::Wayland},
                                                               {"gnome", DesktopChoice::Gnome},
                                                               {"portal", DesktopChoice::Portal}};
constexpr std::pair<const char*, bool> kPriorities[] = {{"raised", true}, {"normal", false}};
constexpr std::pair<const char*, ControlCommand> kCommands[] = {
    {"point", ControlCommand::Point},
    {"colour", ControlCommand::PixelColour},
    {"color", ControlCommand::PixelColour},
    {"start", ControlCommand::Start},
    {"stop", ControlCommand::Stop}};

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  auto wrong = [&line](const std::string& problem) {
    line.action = CommandLine::Action::Wrong;
    line.problem = problem;
    return line;
  };
  auto only = [](CommandLine::Action action) {
    CommandLine alone;
    alone.action = action;
    return alone;
  };
  bool optionsEnded = false;
  bool send = false;
  std::string command;  // --send's, given as --send=WORD or --send WORD
  for (const std::string& argument : arguments) {
    const bool option = !optionsEnded && argument.size() > 1 && argument[0] == '-';
    if (option) {
      if (argument == "--") {
        optionsEnded = true;
      } else if (argument == "--help" || argument == "-h") {
        // The first of --help and --version wins; later arguments are not looked at.
        return only(CommandLine::Action::Help);
      } else if (argument == "--version" || argument == "-V") {
        return only(CommandLine::Action::Version);
      } else if (argument.rfind("--capture=", 0) == 0) {
        const std::string way = argument.substr(std::string("--capture=").size());
        if (!choose(way, kCaptures, line.desktop.capture))
          return wrong("unknown way to read the screen '" + way + "' (auto, gdi, duplication)");
      } else if (argument.rfind("--desktop=", 0) == 0) {
        const std::string desktop = argument.substr(std::string("--desktop=").size());
        if (!choose(desktop, kDesktops, line.desktop.desktop))
          return wrong("unknown desktop '" + desktop + "' (auto, x11, wayland, gnome, portal)");
      } else if (argument.rfind("--priority=", 0) == 0) {
        const std::string priority = argument.substr(std::string("--priority=").size());
        if (!choose(priority, kPriorities, line.desktop.raisePriority))
          return wrong("unknown priority '" + priority + "' (raised, normal)");
      } else if (argument == "--send" || argument.rfind("--send=", 0) == 0) {
        send = true;
        if (argument != "--send") command = argument.substr(std::string("--send=").size());
      } else {
        return wrong("unknown option '" + argument + "'");
      }
    } else if (send && command.empty()) {
      command = argument;
    } else if (argument.empty()) {
      return wrong("an empty rule file name");
    } else if (!line.ruleFile.empty()) {
      return wrong("more than one rule file ('" + line.ruleFile + "', '" + argument + "')");
    } else {
      line.ruleFile = argument;
    }
  }
  if (!send) return line;
  if (!line.ruleFile.empty()) return wrong("--send takes no rule file");
  if (!choose(command, kCommands, line.command))
    return wrong(command.empty()
                     ? "--send needs a command (point, colour, start, stop)"
                     : "unknown command '" + command + "' (point, colour, start, stop)");
  line.action = CommandLine::Action::Send;
  return line;
}

std::string usageText() {
  return "Usage: pixelpress [--capture=WAY] [--desktop=DESKTOP] [--priority=WHICH] [RULEFILE]\n"
         "       pixelpress --send COMMAND\n"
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
         "  --desktop=DESKTOP  what Linux reads and keys: auto (the default: wayland on\n"
         "                 a Wayland desktop that lets programs copy the screen and type,\n"
         "                 as sway and Hyprland do; gnome on GNOME's Wayland, through its\n"
         "                 remote desktop and screen cast; portal on other Wayland\n"
         "                 desktops (KDE Plasma), through the desktop portals, with your\n"
         "                 consent; x11 otherwise), x11, wayland, gnome or portal\n"
         "  --priority=WHICH  the priority of the rules while they run: raised (the\n"
         "                 default: as high as the system grants safely, real-time\n"
         "                 where it may, so that a game on every processor does not\n"
         "                 delay them) or normal (when something on the machine\n"
         "                 matters more than the game)\n"
         "  --send COMMAND tell the running program what a hot key would: point (A+D),\n"
         "                 colour (A+C), start (A+R) or stop (A+W); for desktops that\n"
         "                 give no program the global key state (Wayland): bind it to\n"
         "                 keys in the compositor's configuration\n"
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
