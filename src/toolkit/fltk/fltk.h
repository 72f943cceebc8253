#pragma once

// What the FLTK toolkit files share: toolkit.cpp (the main window and its controls),
// events.cpp (the event pump), ticks.cpp, dialogs.cpp (dialogs, message boxes
// and ending), widgets.cpp (the widgets of our own).

#include <FL/Fl_Window.H>
#include <X11/Xlib.h>

#include "toolkit/check_box_clicks.h"

// The main window once created; null before.
Fl_Window* mainWindow();
// The check boxes' clicks: shown at once, seen by the program when handed out.
CheckBoxClicks& checkBoxClicks();

// The event pump's wake-up, watched by FLTK's wait.
void openEventPump();

// With the toolkit's connection: the program's handler of a lost connection, close requests
// and input read however a dialog's loop reads them, termination signals caught.
void openEnding(Display* display);
// The main window, which acts on a termination request between a GTK chooser's rounds.
Fl_Window* newMainWindow(int x, int y, int w, int h);
// The main window is mapped: the window woken while a dialog runs.
void mainWindowShown(Fl_Window* window);
