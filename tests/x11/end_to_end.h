#pragma once

// The fixture of the end-to-end tests: the real program started on a real X server, a probe
// window it watches and a window that receives its keys, driven by XTest from outside.
// The program's path comes in PIXELPRESS_BIN.
// gtest comes before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>
// clang-format off
#include "common/trace.h"
#include "read_file.h"
#include "x11/driver.h"
// clang-format on

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

using xdriver::sleepMs;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(x.display, nullptr);
    probe = x.makeWindow(300, 300, 60, 60, 0x808080, false);
    receiver = x.makeWindow(600, 700, 120, 80, 0x808080, true);
    paintProbe(255, 255, 255);
    x.releaseEveryKey();
    launch();
  }

  void TearDown() override {
    if (pid > 0) {
      if (HasFailure()) {
        // What a failure needs to be understood: had the program ended, and what it said.
        const int status = xdriver::waitForExit(pid, 0);
        ADD_FAILURE() << "the program " << (status < 0 ? "was still running" : "had ended")
                      << (status < 0 ? "" : " with " + std::to_string(status))
                      << "; its standard error:\n"
                      << readFileBytes(errorLog);
        if (status >= 0) pid = 0;
      }
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    fs::remove(errorLog);
    fs::remove(traceFile);
    if (!tempDir.empty()) fs::remove_all(tempDir);
  }

  void paintProbe(int r, int g, int b) {
    x.paint(probe, static_cast<unsigned long>(r << 16 | g << 8 | b));
  }

  // Starts the program with its standard output on the given descriptor, or on /dev/null,
  // its standard error on the given one or kept in a file that a failed test shows, and
  // these arguments.
  void launch(int out = -1, int err = -1, const std::vector<std::string>& arguments = {}) {
    const char* program = std::getenv("PIXELPRESS_BIN");
    ASSERT_NE(program, nullptr) << "PIXELPRESS_BIN names the program";
    std::vector<std::string> command{program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const int kept =
        err >= 0 ? -1 : open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The program's own trace (traceRecords), which also tells a failure what it did.
    xdriver::StartIn in = startIn;
    in.environment.push_back("PIXELPRESS_TRACE=" + traceFile.string());
    pid = xdriver::spawn(command, out, err >= 0 ? err : kept, in);
    if (kept >= 0) close(kept);
    const Window server = x.waitWindow("SERVER");
    ASSERT_NE(server, 0u) << "no window titled SERVER appeared";
    x.useWindow(server);
    sleepMs(300);
  }

  void relaunch(int out, int err = -1, const std::vector<std::string>& arguments = {}) {
    if (pid > 0) {  // never kill(0): that is the test's own process group
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = 0;
    launch(out, err, arguments);
  }

  int waitForExit() {
    const int status = xdriver::waitForExit(pid, 3000);
    if (status >= 0) pid = 0;
    return status;
  }

  // The records of the program's trace so far, in the order written; none before it began.
  std::vector<TraceRecord> traceRecords() {
    const std::string bytes = readFileBytes(traceFile);
    if (bytes.size() != sizeof(TraceHeader) + kTraceCapacity * sizeof(TraceRecord)) return {};
    const auto* header = reinterpret_cast<const TraceHeader*>(bytes.data());
    const auto* ring = reinterpret_cast<const TraceRecord*>(bytes.data() + sizeof(TraceHeader));
    const std::uint64_t next = header->next.load();
    const std::uint64_t first = next > kTraceCapacity ? next - kTraceCapacity : 0;
    std::vector<TraceRecord> records;
    for (std::uint64_t n = first; n < next; ++n) records.push_back(ring[n % kTraceCapacity]);
    return records;
  }

  // What the program did in the last `ms` milliseconds, as its trace has it: how many ticks
  // ran, passes and reads, and each key it sent ("key 66 down", "key 66 up"; "refused").
  std::string traceOfTheLast(int ms) {
    const std::int64_t since = (std::chrono::steady_clock::now() - std::chrono::milliseconds(ms))
                                   .time_since_epoch()
                                   .count();
    std::map<std::string, int> counts;
    std::string keys;
    for (const TraceRecord& r : traceRecords()) {
      if (r.ns <= since) continue;
      switch (static_cast<TraceKind>(r.kind)) {
        case TraceKind::Tick: ++counts[r.a ? "running ticks" : "stopped ticks"]; break;
        case TraceKind::PassStart: ++counts["passes"]; break;
        case TraceKind::PassEnd: counts["passes that changed a state"] += r.a; break;
        case TraceKind::Read: ++counts["reads"]; break;
        case TraceKind::Key:
          keys += " key " + std::to_string(r.a) + (r.b < 0 ? " refused" : r.b ? " up" : " down");
          break;
        default: break;
      }
    }
    std::string said;
    for (const auto& [what, n] : counts) said += std::to_string(n) + " " + what + ", ";
    return said + "keys:" + (keys.empty() ? " none" : keys);
  }

  void click(const ControlId& control) { x.click(control); }
  void hold(std::initializer_list<KeySym> syms) { x.hold(syms); }
  void tap(KeySym sym) { x.tap(sym); }
  void focusReceiver() { x.focus(receiver); }
  bool receives(KeySym sym, int type) { return x.receives(receiver, sym, type); }
  unsigned long indicator() { return x.colourOf(statusPanel); }
  // The indicator once it shows this colour, or what it shows after three seconds: a
  // program that a loaded machine holds up a moment still passes, a wrong one still fails.
  unsigned long indicatorBecomes(unsigned long colour) {
    unsigned long shown = indicator();
    for (int i = 0; i < 300 && shown != colour; ++i) {
      sleepMs(10);
      shown = indicator();
    }
    return shown;
  }

  // "S", the path typed into the save dialog, Return; the file once it is there.
  void saveThroughDialog(const fs::path& path) {
    ASSERT_NE(x.openDialog(saveButton, "Save As"), 0u) << "no save dialog";
    x.type(path.string());
    tap(XK_Return);
    // A chooser on a loaded machine may take seconds to fill itself and take the name.
    for (int i = 0; i < 1000 && !fs::exists(path); ++i) sleepMs(10);
    ASSERT_TRUE(fs::exists(path)) << "the rule file was not written within 10 s";
  }

  // A "Down" rule for B on the probe, built by hand ("New"; A+D and A+C pointing at the
  // probe; the key, the mode; "Mod"), started with A+R at 50 ticks a second, holding B.
  void holdBThroughADownRule() {
    click(newButton);
    paintProbe(17, 34, 51);
    XTestFakeMotionEvent(x.display, -1, 330, 331, CurrentTime);
    focusReceiver();
    hold({XK_a, XK_d, XK_c});
    x.choose(keyCombo, 0, 35);  // B(66)
    x.choose(modeCombo, 0, 1);  // "Down"
    click(modButton);
    paintProbe(255, 255, 255);
    focusReceiver();
    EXPECT_EQ(indicatorBecomes(0xFF0000u), 0xFF0000u);
    hold({XK_a, XK_r});
    ASSERT_EQ(indicatorBecomes(0x00FF00u), 0x00FF00u) << "A+R did not start the run";
    paintProbe(17, 34, 51);
    // As for the indicator: a machine loaded by the tests beside this one may hold the key up
    // for a moment; a program that never presses it still fails.
    ASSERT_TRUE(x.receives(receiver, XK_b, KeyPress, 5000))
        << "the rule did not press its key; the program's last 6 s: " << traceOfTheLast(6000)
        << "; B is " << (x.keyIsDown(XK_b) ? "down" : "up") << " on the server";
  }

  fs::path makeTempDir() {
    tempDir = fs::temp_directory_path() / ("pixelpress-e2e-" + std::to_string(getpid()));
    fs::create_directories(tempDir);
    return tempDir;
  }

  // Starts the program afresh with its standard error going to a file.
  void relaunchLoggingErrors(const fs::path& log) {
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = 0;
    }
    launch(-1, err);
    close(err);
  }

  static std::string readFile(const fs::path& path) { return readFileBytes(path); }

  // The lines of the rule file saved through "S" under this name in the test's folder.
  std::vector<std::string> savedLines(const std::string& name) {
    const fs::path file = makeTempDir() / name;
    saveThroughDialog(file);
    return fileLines(file);
  }

  // The lines of a rule file, without their CR LF.
  static std::vector<std::string> fileLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }

  // Escape into the dialog of this title; true once it has gone. A chooser still busy
  // filling itself on a loaded machine may miss an Escape: up to three, and then the
  // dialog's close box (a close request, as a window manager sends it), which cancels too.
  bool escapeFrom(const std::string& title) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      const Window dialog = x.findWindow(title);
      if (dialog == 0) return true;
      if (attempt < 3) {
        XSetInputFocus(x.display, dialog, RevertToParent, CurrentTime);
        sleepMs(200);
        tap(XK_Escape);
      } else {
        x.closeWindow(dialog);
      }
      for (int i = 0; i < 200; ++i) {
        if (x.findWindow(title) == 0) return true;
        sleepMs(10);
      }
    }
    return false;
  }

  // Opens a file dialog with its button and cancels it, as a user who looked first does.
  void openAndCancel(const ControlId& button, const std::string& title) {
    click(button);
    ASSERT_NE(x.waitWindow(title), 0u) << "no dialog " << title;
    sleepMs(500);
    ASSERT_TRUE(escapeFrom(title)) << title << " did not close on Escape";
    sleepMs(200);
  }

  // A dialog left behind by a program that has ended goes with its process; wait for that.
  void closeDialogs() {
    for (int i = 0; i < 300 && (x.findWindow("Save As") || x.findWindow("Load item")); ++i)
      sleepMs(10);
  }

  xdriver::XDriver x;
  Window probe = 0, receiver = 0;
  pid_t pid = 0;
  xdriver::StartIn startIn;  // for the next launch
  fs::path tempDir;
  // The program's standard error where the test does not take it.
  const fs::path errorLog =
      fs::temp_directory_path() / ("pixelpress-e2e-" + std::to_string(getpid()) + ".stderr");
  const fs::path traceFile =
      fs::temp_directory_path() / ("pixelpress-e2e-" + std::to_string(getpid()) + ".trace");
};
