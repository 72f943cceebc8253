#include "window/command_line.h"

#include <gtest/gtest.h>

namespace {

using Action = CommandLine::Action;

TEST(CommandLine, ArgumentsGiveTheActionAndTheRuleFile) {
  struct Case {
    std::vector<std::string> arguments;
    Action action;
    std::string ruleFile;
  };
  const Case cases[] = {
      {{}, Action::Run, ""},
      {{"rules.txt"}, Action::Run, "rules.txt"},
      {{"my rules \xC3\xA9.txt"}, Action::Run, "my rules \xC3\xA9.txt"},
      {{"-"}, Action::Run, "-"},  // a file named "-", not an option
      {{"--", "--help"}, Action::Run, "--help"},
      {{"--help"}, Action::Help, ""},
      {{"-h"}, Action::Help, ""},
      {{"rules.txt", "--help", "--bogus"}, Action::Help, ""},
      {{"--version"}, Action::Version, ""},
      {{"-V", "a", "b"}, Action::Version, ""},
      {{"--bogus"}, Action::Wrong, ""},
      {{"-x", "--help"}, Action::Wrong, ""},
      {{"--help=yes"}, Action::Wrong, ""},
      {{"a.txt", "b.txt"}, Action::Wrong, "a.txt"},
      {{"--", "a.txt", "--"}, Action::Wrong, "a.txt"},
      {{""}, Action::Wrong, ""},
      {{"--capture=gdi", "a.txt"}, Action::Run, "a.txt"},
      {{"--capture=black"}, Action::Wrong, ""},
      {{"--capture"}, Action::Wrong, ""},
      {{"--desktop=wayland", "a.txt"}, Action::Run, "a.txt"},
      {{"--desktop=gnome"}, Action::Run, ""},
      {{"--desktop=portal"}, Action::Run, ""},
      {{"--desktop=kde"}, Action::Wrong, ""},
      {{"--priority=normal", "a.txt"}, Action::Run, "a.txt"},
      {{"--priority=realtime"}, Action::Wrong, ""},
      {{"--send", "point"}, Action::Send, ""},
      {{"--send=stop"}, Action::Send, ""},
      {{"--send"}, Action::Wrong, ""},
      {{"--send", "jump"}, Action::Wrong, ""},
      {{"--send", "start", "rules.txt"}, Action::Wrong, "rules.txt"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.arguments) shown += "[" + a + "] ";
    const CommandLine line = parseCommandLine(c.arguments);
    EXPECT_EQ(line.action, c.action) << shown;
    EXPECT_EQ(line.ruleFile, c.ruleFile) << shown;
    EXPECT_EQ(line.problem.empty(), c.action != Action::Wrong) << shown;
  }
}

TEST(CommandLine, CaptureAndDesktopChooseHowTheScreenIsRead) {
  EXPECT_EQ(parseCommandLine({}).desktop.capture, ScreenCapture::Auto);
  EXPECT_EQ(parseCommandLine({"--capture=auto"}).desktop.capture, ScreenCapture::Auto);
  EXPECT_EQ(parseCommandLine({"--capture=gdi"}).desktop.capture, ScreenCapture::Gdi);
  EXPECT_EQ(parseCommandLine({"--capture=duplication"}).desktop.capture,
            ScreenCapture::Duplication);
  EXPECT_NE(parseCommandLine({"--capture=GDI"}).problem.find("GDI"), std::string::npos);
  EXPECT_EQ(parseCommandLine({}).desktop.desktop, DesktopChoice::Auto);
  EXPECT_EQ(parseCommandLine({"--desktop=x11"}).desktop.desktop, DesktopChoice::X11);
  EXPECT_EQ(parseCommandLine({"--desktop=wayland"}).desktop.desktop, DesktopChoice::Wayland);
  EXPECT_EQ(parseCommandLine({"--desktop=gnome"}).desktop.desktop, DesktopChoice::Gnome);
  EXPECT_EQ(parseCommandLine({"--desktop=portal"}).desktop.desktop, DesktopChoice::Portal);
  EXPECT_TRUE(parseCommandLine({}).desktop.raisePriority);
  EXPECT_TRUE(parseCommandLine({"--priority=raised"}).desktop.raisePriority);
  EXPECT_FALSE(parseCommandLine({"--priority=normal"}).desktop.raisePriority);
}

TEST(CommandLine, SendNamesTheHotKeyItStandsFor) {
  const std::pair<const char*, ControlCommand> cases[] = {{"point", ControlCommand::Point},
                                                          {"colour", ControlCommand::PixelColour},
                                                          {"color", ControlCommand::PixelColour},
                                                          {"start", ControlCommand::Start},
                                                          {"stop", ControlCommand::Stop}};
  for (const auto& [word, command] : cases) {
    EXPECT_EQ(parseCommandLine({"--send", word}).command, command) << word;
    EXPECT_EQ(parseCommandLine({std::string("--send=") + word}).command, command) << word;
  }
}

TEST(CommandLine, TheVersionIsTheProjects) {
  EXPECT_EQ(versionText(), "pixelpress 1.0.0");
  EXPECT_NE(usageText().find("A+R"), std::string::npos);
  EXPECT_NE(usageText().find("--version"), std::string::npos);
}

}  // namespace
