#pragma once

// The GUI toolkit layer: one main window with child controls, an event queue, a periodic
// timer and the file dialogs. One backend file per platform defines these
// (the files of fltk/, win32/); tests link a scripted fake.

#include <functional>
#include <string>
#include <vector>

#include "common/native_window.h"

enum class ControlKind { Label, TextField, DropDown, CheckBox, Button, ColourPanel };

// A control of the main window, numbered in creation order from 0. -1 is no control.
using ControlId = int;
constexpr ControlId kNoControl = -1;

enum class EventKind {
  Action,  // a control was used; source says which
  Tick,    // the periodic timer fired
  Close,   // the main window or the process was asked to close
};

// What a text field or a drop-down list showed when it was used: an action carries it, so
// that an action handed out late (after a file dialog, behind a long pass) acts on what the
// user saw and did, whatever ran before it.
struct Shown {
  enum class What { Nothing, Text, Entry };
  What what = What::Nothing;
  std::string text;  // a field's
  int entry = -1;    // a list's selection
  bool operator==(const Shown& o) const {
    return what == o.what && text == o.text && entry == o.entry;
  }
};

struct Event {
  EventKind kind;
  ControlId source;
  Shown shown = {};  // an action's
  bool operator==(const Event& o) const {
    return kind == o.kind && source == o.source && shown == o.shown;
  }
};

// The primary screen: its full size, taskbar included, and where it starts among the
// monitors (Windows puts the primary at 0, 0; X11 anywhere).
struct ScreenSize {
  int width, height;
  int x = 0, y = 0;
};

// Text the program puts into any control is cut to this many characters.
constexpr std::size_t kMaxControlText = 4095;

// UTF-8 text cut to kMaxControlText characters, never inside a character.
inline std::string cutControlText(const std::string& utf8) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Every byte but a continuation byte (10xxxxxx) starts a character.
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80 && characters++ == kMaxControlText)
      return utf8.substr(0, i);
  }
  return utf8;
}

// The program's arguments after its name, as UTF-8 (Windows reads them as UTF-16).
std::vector<std::string> programArguments(int argc, char** argv);
// Lets what is written to standard output and error before any window opens reach the
// console the program was started from (a Windows program with a window has none of its
// own); where they already lead somewhere, they stay as they are.
void useStartingConsole();

// Starts the toolkit; false when there is no display to show a window on.
bool openToolkit();
// What to tell the user, in one line, when there is no display or no window can be made.
std::string noDisplayMessage();
// What openToolkit found that the user should know (on Windows, a refusal to keep the
// program's timers at full speed in the background), a line each, for the caller to write
// as it writes its lines: the toolkit writes nothing itself.
std::vector<std::string> toolkitStartLines();

// The primary screen (the primary monitor), as measured now.
ScreenSize primaryScreenSize();

// Creates and shows the one top-level window: not resizable, no menu, a close box; its
// client area of clientWidth x clientHeight starts at (clientX, clientY). A plain panel in
// the button-face colour covers the client area and holds every control.
void createMainWindow(const std::string& title, int clientX, int clientY, int clientWidth,
                      int clientHeight);
NativeWindow mainWindowHandle();
// Redraws the window frame after its style changed.
void refreshFrame();

// Creates a control on the main panel at panel coordinates; text is a label's or a
// button's caption, or a text field's first content.
ControlId createControl(ControlKind kind, int x, int y, int width, int height,
                        const std::string& text);

// Text of a text field or a label. Setting posts no event.
void setText(ControlId control, const std::string& text);
std::string getText(ControlId control);

// Background of a colour panel, each channel 0 to 255.
void setColour(ControlId control, int red, int green, int blue);

void setChecked(ControlId control, bool checked);
bool isChecked(ControlId control);

// Drop-down lists. Entries are numbered from 0; a selection of -1 is no entry. Changing
// them from the program posts no event. An opened list reaches this far below the top of
// its box, on every toolkit.
constexpr int kDropDownListReach = 128;
void listAdd(ControlId list, const std::string& text);
void listRewrite(ControlId list, int index, const std::string& text);  // keeps the selection
void listRemove(ControlId list, int index);
void listClear(ControlId list);
void listSelect(ControlId list, int index);
int listSelected(ControlId list);
int listCount(ControlId list);
std::string listText(ControlId list, int index);

// Blocks until an event is queued and takes it. A tick is the least urgent event: it is
// handed out only when no other event waits and the toolkit's own pending events (clicks,
// close requests) have been handled. An action's control shows again what it showed when
// it was used (its field's text, its list's entry) before the program sees the action.
Event waitEvent();

// While the system runs a loop of its own for the main window (on Windows: the window being
// dragged or sized, its system menu open), the program's event loop waits; the ticks that
// come meanwhile are handed to this handler instead, at the timer's rate, so that the rules
// go on. Other events wait for the event loop. Without a handler the ticks wait too.
using TickHandler = void (*)();
void setSystemLoopTickHandler(TickHandler handler);

// Why the program must end at once, whatever it is doing.
enum class EndRequest {
  Terminate,   // SIGTERM, SIGINT or SIGHUP; on Windows, logoff or shutdown
  WindowLost,  // the window's connection to the display is gone
  DialogLost,  // a file dialog's own connection to the display is gone (xkill on the dialog)
};
using EndHandler = void (*)(EndRequest);
// The program's way of ending at once; it does not return. The toolkit calls it on the GUI
// thread wherever that thread waits for events: the event loop, a file dialog, a message box.
void setEndHandler(EndHandler handler);
// Ends the process at once with this status; nothing else runs.
[[noreturn]] void endProcess(int status);
// True once a termination request has arrived. Work that keeps the GUI thread from the
// toolkit for long (an evaluation pass with its taps) asks between its steps.
bool endRequested();

// Period of a rate in ticks per second, or 0 when the rate gives no timer.
constexpr int tickPeriodMs(int hz) {
  return hz >= 1 && hz <= 1000 ? 1000 / hz : 0;
}

// Replaces the periodic timer by one at hz ticks per second: one tick every 1000 / hz
// milliseconds (whole milliseconds), on absolute deadlines. Rates outside 1 to 1000 give
// no timer. A tick of a replaced or stopped timer is never handed out.
void startTickTimer(int hz);
void stopTickTimer();

// Skipping ticks that cannot change anything. While paused the timer keeps its deadlines but
// hands out no tick and does not wake the GUI thread for one; whenever fd turns readable (on
// Windows: fd is an event handle's value, signalled), a message arrives (Windows), and every
// kPausedRecheckMs besides, the toolkit calls changed(), and once it answers other than No the
// pause ends: with Now a tick comes at once, with OnGrid at the timer's next deadline, as a
// running timer would have brought it; the ticks after it come on the grid.
// resumeTicks, startTickTimer and stopTickTimer end a pause at once.
// False, and nothing paused, where no timer runs or only a ticking thread of our own does.
constexpr int kPausedRecheckMs = 500;
enum class PauseEnd { No, OnGrid, Now };
bool pauseTicks(int fd, std::function<PauseEnd()> changed);
void resumeTicks();
// A tick of running ticks brought forward: at once when the caller's own look just now found
// the change (changedAlready), else once changed(), asked whenever fd turns readable until a
// tick is handed out, answers true; the ticks after it keep the grid. One tick at most between two
// deadlines comes so: a desktop that answers true too often costs a tick a period, not a busy loop.
// startTickTimer, stopTickTimer and pauseTicks end the watch. False, and nothing watched, where no
// timer runs, the backend cannot wait on fd beside it, or a tick came early since the last
// deadline.
bool hurryTicks(int fd, bool changedAlready, std::function<bool()> changed);

// Modal file dialogs with one filter ("Text Files", *.extension); the path chosen, as
// UTF-8, or empty text when cancelled. The save dialog asks before replacing a file and
// adds the extension to a name typed without one; the open dialog takes existing files only.
std::string saveFileDialog(const std::string& title, const std::string& filterName,
                           const std::string& extension);
std::string openFileDialog(const std::string& title, const std::string& filterName,
                           const std::string& extension);

// A message box on top of everything, with the warning icon and a single OK.
void messageBox(const std::string& text);
