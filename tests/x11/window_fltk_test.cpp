// The real FLTK window, built by the program's own start-up against an X server.
// gtest comes before FLTK and Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>
// clang-format off
#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "desktop/desktop.h"
#include "rules/keystring.h"
#include "toolkit/toolkit.h"
#include "toolkit_contracts.h"
#include "window/layout.h"
#include "window/runcontrol.h"

namespace {

// Checks the window's geometry, look, lists, pasting, tick handling and dialogs from inside the
// process that runs it. Setup starts the program once and opens a second X connection, through
// which the tests read what the server holds and send input as another client would. Nothing
// reaches the window until Fl::wait runs, so a test acts, lets events run through settle() or
// typeKey(), and only then checks. The window and its contents are shared between tests, which is
// why several of them put back colours, texts, lists or the tick rate at the end.
Display* testDisplay = nullptr;

class FltkWindow : public ::testing::Test {
 protected:
  // Runs once for the whole suite. startUp() has to come first, because settle() syncs fl_display,
  // the connection FLTK uses.
  static void SetUpTestSuite() {
    ASSERT_TRUE(startUp());
    testDisplay = XOpenDisplay(nullptr);
    ASSERT_NE(testDisplay, nullptr);
    settle();
  }

  static void settle() {
    // Twenty waits of at most 0.01 s each give FLTK about 0.2 s to handle events and draw; a wait
    // returns early when something arrives.
    for (int i = 0; i < 20; ++i) Fl::wait(0.01);
    // Pushes FLTK's buffered requests to the server and waits until they are processed. Without
    // it, a read on the other connection could overtake the drawing.
    XSync(fl_display, False);
    XSync(testDisplay, False);
  }

  static Window xid() {
    // The handle carries the X window number in a pointer type, so it goes through an integer of
    // pointer size and is never dereferenced.
    return static_cast<Window>(reinterpret_cast<std::uintptr_t>(mainWindowHandle()));
  }

  // Holds only while the main window is first in FLTK's list. Its child 0 is the group that
  // contains the controls.
  static Fl_Group* panel() { return Fl::first_window()->child(0)->as_group(); }

  // Reads from the root window, so the result is what the screen shows there, including anything
  // on top. The point must be on the screen, or the server refuses the request. The shifts expect
  // eight bits per channel with red highest: 0x112233 gives 17, 34, 51.
  static Rgb screenPixel(int x, int y) {
    XImage* image =
        XGetImage(testDisplay, DefaultRootWindow(testDisplay), x, y, 1, 1, AllPlanes, ZPixmap);
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
            static_cast<int>(p & 0xFF)};
  }
};

TEST_F(FltkWindow, OpensCentredTitledAndFixedInSize) {
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(testDisplay, xid(), DefaultRootWindow(testDisplay), 0, 0, &x, &y, &child);
  // Centred on a 1920 by 1080 screen: (1920 - 180) / 2 = 870 and (1080 - 140) / 2 = 470. A display
  // of another size fails here.
  EXPECT_EQ(x, 870);
  EXPECT_EQ(y, 470);
  XWindowAttributes attributes{};
  XGetWindowAttributes(testDisplay, xid(), &attributes);
  EXPECT_EQ(attributes.width, 180);
  EXPECT_EQ(attributes.height, 140);

  char* name = nullptr;
  ASSERT_TRUE(XFetchName(testDisplay, xid(), &name));
  EXPECT_STREQ(name, "SERVER");
  XFree(name);

  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(testDisplay, xid(), &hints, &supplied));
  // Equal minimum and maximum sizes are how a client tells the window manager that the window
  // can't be resized.
  EXPECT_EQ(hints.min_width, 180);
  EXPECT_EQ(hints.max_width, 180);
  EXPECT_EQ(hints.min_height, 140);
  EXPECT_EQ(hints.max_height, 140);
}

TEST_F(FltkWindow, FrameOffersMinimizeButNotMaximize) {
  // True asks only for an atom that already exists, so a nonzero result shows that some client has
  // registered the name.
  const Atom motif = XInternAtom(testDisplay, "_MOTIF_WM_HINTS", True);
  ASSERT_NE(motif, 0u);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(testDisplay, xid(), motif, 0, 5, False, AnyPropertyType, &type,
                               &format, &count, &after, &data),
            Success);
  ASSERT_EQ(count, 5u);
  // Xlib hands back format 32 properties as an array of longs, even where a long has 64 bits.
  // Element 1 holds the allowed functions and element 2 the decorations.
  const auto* hints = reinterpret_cast<const unsigned long*>(data);
  const unsigned long minimize = 8, maximize = 16, resize = 2;
  EXPECT_TRUE(hints[1] & minimize);
  EXPECT_FALSE(hints[1] & maximize);
  EXPECT_FALSE(hints[1] & resize);
  EXPECT_TRUE(hints[2] & 32);   // minimize button
  EXPECT_FALSE(hints[2] & 64);  // maximize button
  XFree(data);
}

TEST_F(FltkWindow, EveryControlStandsAtItsPlaceWithItsText) {
  struct Expected {
    int x, y, w, h;
    // Null means that the label isn't compared.
    const char* label;
  };
  // Creation order; labels of labels and buttons (the other kinds show no caption).
  const Expected expected[] = {
      {0, 1, 100, 20, nullptr},    {100, 3, 15, 16, "X:"},      {115, 1, 25, 20, nullptr},
      {140, 3, 15, 16, "Y:"},      {155, 1, 25, 20, nullptr},   {0, 21, 100, 20, nullptr},
      {100, 23, 32, 16, "Mode:"},  {132, 21, 49, 20, nullptr},  {0, 43, 15, 16, "R:"},
      {15, 41, 25, 20, nullptr},   {40, 44, 15, 15, nullptr},   {55, 43, 36, 16, "Check:"},
      {91, 41, 44, 20, nullptr},   {135, 41, 20, 20, nullptr},  {155, 41, 20, 60, nullptr},
      {0, 63, 15, 16, "G:"},       {15, 61, 25, 20, nullptr},   {40, 64, 15, 15, nullptr},
      {55, 63, 36, 16, "Check:"},  {91, 61, 44, 20, nullptr},   {135, 61, 20, 20, nullptr},
      {0, 83, 15, 16, "B:"},       {15, 81, 25, 20, nullptr},   {40, 84, 15, 15, nullptr},
      {55, 83, 36, 16, "Check:"},  {91, 81, 44, 20, nullptr},   {135, 81, 20, 20, nullptr},
      {0, 101, 40, 20, "New"},     {40, 101, 40, 20, "Del"},    {80, 101, 40, 20, "Mod"},
      {120, 101, 20, 20, "S"},     {140, 101, 20, 20, "L"},     {0, 123, 30, 16, "Strum:"},
      {30, 123, 15, 15, nullptr},  {45, 121, 25, 20, nullptr},  {70, 123, 40, 16, "EVtimer:"},
      {110, 121, 30, 20, nullptr}, {140, 121, 20, 20, nullptr},
  };
  Fl_Group* p = panel();
  EXPECT_EQ(p->x(), 0);
  EXPECT_EQ(p->y(), 0);
  EXPECT_EQ(p->w(), 180);
  EXPECT_EQ(p->h(), 140);
  // Must stop the test on a mismatch, since the loop below indexes both the group and the table up
  // to 37.
  ASSERT_EQ(p->children(), 38);
  for (int i = 0; i < 38; ++i) {
    const Fl_Widget* w = p->child(i);
    const Expected& e = expected[i];
    EXPECT_EQ(w->x(), e.x) << "control " << i;
    EXPECT_EQ(w->y(), e.y) << "control " << i;
    EXPECT_EQ(w->w(), e.w) << "control " << i;
    EXPECT_EQ(w->h(), e.h) << "control " << i;
    if (e.label != nullptr) {
      EXPECT_STREQ(w->label(), e.label) << "control " << i;
    }
  }
  EXPECT_EQ(getText(timerField), "50");
  EXPECT_EQ(listCount(keyCombo), 94);
  EXPECT_EQ(listText(keyCombo, 59), "Z(90)");
  EXPECT_EQ(listText(keyCombo, 60), "LWIN(91)");
  EXPECT_EQ(listText(modeCombo, 2), "Up");
  EXPECT_EQ(listText(rModeCombo, 1), "x<");
}

TEST_F(FltkWindow, IndicatorAndSwatchesShowTheirColoursOnScreen) {
  auto same = [](Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; };
  // Offsets within the window: 150, 130 lies in the 20 by 20 control at 140, 121, and 165, 70
  // below lies in the 20 by 60 one at 155, 41. Red is the colour expected before anything sets it.
  EXPECT_TRUE(same(screenPixel(870 + 150, 470 + 130), {255, 0, 0}));
  setColour(colourSwatch, 17, 34, 51);
  setColour(statusPanel, 0, 255, 0);
  settle();
  EXPECT_TRUE(same(screenPixel(870 + 165, 470 + 70), {17, 34, 51}));
  EXPECT_TRUE(same(screenPixel(870 + 150, 470 + 130), {0, 255, 0}));
  setColour(statusPanel, 255, 0, 0);
}

TEST_F(FltkWindow, ListsKeepTheirEntriesAndSelectionThroughEdits) {
  // In FLTK menu labels a slash starts a submenu, & marks a shortcut and @ a symbol, so these
  // names would be altered if they were passed on as they are.
  for (const char* name : {"a/b", "&c", "@d"}) listAdd(ruleCombo, name);
  listSelect(ruleCombo, 2);
  listRewrite(ruleCombo, 0, "first");
  settle();  // draws, which rebuilds the menu
  EXPECT_EQ(listSelected(ruleCombo), 2);
  EXPECT_EQ(listText(ruleCombo, 1), "&c");  // shown plainly, read back verbatim
  listRemove(ruleCombo, 0);
  // Removing an entry before the selected one shifts the selection from 2 to 1, so it stays on
  // "@d".
  EXPECT_EQ(listSelected(ruleCombo), 1);
  EXPECT_EQ(listText(ruleCombo, 1), "@d");
  listClear(ruleCombo);
  EXPECT_EQ(listCount(ruleCombo), 0);
  EXPECT_EQ(listSelected(ruleCombo), -1);
  settle();

  const std::string longText(5000, 'x');
  setText(strumField, longText);
  // Text over the limit is cut to exactly kMaxControlText characters, not refused.
  EXPECT_EQ(getText(strumField).size(), kMaxControlText);
  setText(strumField, "");
}

TEST_F(FltkWindow, APastedLineBreakEndsThePastedText) {
  // Control identifiers double as child indexes, so the creation order of the controls must match
  // them.
  auto* field = panel()->child(strumField);
  for (const char* pasted : {"one\ntwo", "one\r\ntwo", "one\rtwo"}) {
    setText(strumField, "");
    // The last argument picks the clipboard rather than the mouse selection; the paste below must
    // name the same one.
    Fl::copy(pasted, static_cast<int>(std::string(pasted).size()), 1);
    Fl::focus(field);
    Fl::paste(*field, 1);
    settle();
    EXPECT_EQ(getText(strumField), "one") << pasted;
  }
}

TEST_F(FltkWindow, ACloseRequestIsHandledWithinATenthOfASecondWhileTicksRunLate) {
  contract::aCloseRequestIsAnsweredWhileTicksRunLate({[this] {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = xid();
    close.xclient.message_type = XInternAtom(testDisplay, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] =
        static_cast<long>(XInternAtom(testDisplay, "WM_DELETE_WINDOW", False));
    // With an empty event mask the server delivers the event to the client that created the
    // window, here FLTK's connection. This is the message a window manager sends for its close
    // button.
    XSendEvent(testDisplay, xid(), False, NoEventMask, &close);
    XFlush(testDisplay);
  }});
  createTickTimer(kStoppedHz);
}

// An eventfd as the notifier of the pause and hurry contracts.
contract::PauseHooks eventFdHooks() {
  // Writes add to the counter and one read returns the sum and resets it, so three signals are
  // drained at once. Nonblocking mode makes a read of a zero counter return instead of hanging.
  return {[] { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); },
          [](int fd) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
          },
          [](int fd) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
          },
          [](int fd) { close(fd); }};
}

TEST_F(FltkWindow, PausedTicksComeBackOnlyWhenTheirQuestionSaysSo) {
  contract::pausedTicksComeBackOnlyWhenTheirQuestionSaysSo(eventFdHooks());
  createTickTimer(kStoppedHz);
}

TEST_F(FltkWindow, HurriedTicksComeAtOnceOnlyWhenTheirQuestionSaysSo) {
  contract::hurriedTicksComeAtOnceOnlyWhenTheirQuestionSaysSo(eventFdHooks());
  createTickTimer(kStoppedHz);
}

TEST_F(FltkWindow, AnXErrorAfterAFileDialogDoesNotEndTheProgram) {
  // Cancels the dialog once it shows, from a connection of its own.
  std::thread user([] {
    // saveFileDialog() blocks the test's thread until the dialog ends, so the key press has to
    // come from this one.
    Display* display = XOpenDisplay(nullptr);
    Window dialog = 0;
    for (int i = 0; i < 500 && dialog == 0; ++i) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      // Only direct children of the root are searched, so the dialog is found only if no window
      // manager wraps it in a frame. The search gives up after 500 rounds, at least 5 s.
      XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
      for (unsigned c = 0; c < count && dialog == 0; ++c) {
        char* name = nullptr;
        if (XFetchName(display, children[c], &name) && name != nullptr) {
          if (std::string(name) == "Save As") dialog = children[c];
          XFree(name);
        }
      }
      if (children != nullptr) XFree(children);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Faked keys go to the window that has the input focus, so the dialog gets it first.
    XSetInputFocus(display, dialog, RevertToParent, CurrentTime);
    const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    XTestFakeKeyEvent(display, escape, True, CurrentTime);
    XTestFakeKeyEvent(display, escape, False, CurrentTime);
    XCloseDisplay(display);
  });
  // A cancelled dialog yields an empty path. An expectation rather than an assertion lets the test
  // reach join(); leaving with the thread unjoined would terminate the process.
  EXPECT_EQ(saveFileDialog("Save As", "Text Files", "txt"), "");
  user.join();
  // A request that fails, as a read of a vanished window does: the GTK chooser's own error
  // handler would end the process here.
  addWindowButtons(reinterpret_cast<NativeWindow>(static_cast<std::uintptr_t>(0x7FFFFFF)), 2);
  // X errors arrive later than the request that caused them; the sync makes this one arrive here,
  // inside the test.
  settle();
  readScreenPixel(5, 5);
  SUCCEED();
}

// Keys from outside, as a user types them, handled before the next check.
void typeKey(KeySym sym) {
  // No modifier is pressed, so the symbol must be one its key gives unshifted, such as XK_d.
  const KeyCode code = XKeysymToKeycode(testDisplay, sym);
  XTestFakeKeyEvent(testDisplay, code, True, CurrentTime);
  XTestFakeKeyEvent(testDisplay, code, False, CurrentTime);
  XSync(testDisplay, False);
  for (int i = 0; i < 10; ++i) Fl::wait(0.01);
}

TEST_F(FltkWindow, AnOpenedListReachesItsHeightScrollsAndChoosesByKeyWithManyEntries) {
  listClear(ruleCombo);
  // Entry i lands at index i - 1, so KeyString_100000 is at 99999, the index End must reach below.
  for (int i = 1; i <= 100000; ++i) listAdd(ruleCombo, "KeyString_" + std::to_string(i));
  listSelect(ruleCombo, 4);
  settle();
  // Kept from before a list opens, as the popup may then be first in FLTK's list.
  Fl_Window* window = Fl::first_window();
  const auto* box = panel()->child(ruleCombo);
  auto open = [&](const Fl_Widget* list) {
    XTestFakeMotionEvent(testDisplay, -1, window->x_root() + list->x() + 10,
                         window->y_root() + list->y() + 10, CurrentTime);
    XTestFakeButtonEvent(testDisplay, 1, True, CurrentTime);
    XTestFakeButtonEvent(testDisplay, 1, False, CurrentTime);
    XSync(testDisplay, False);
    // An open popup grabs FLTK's events, so the grab tells when the list is up. After 30 waits,
    // about 0.3 s, the result is null.
    for (int i = 0; i < 30 && Fl::grab() == nullptr; ++i) Fl::wait(0.01);
    settle();
    return Fl::grab();
  };
  Fl_Window* list = open(box);
  ASSERT_NE(list, nullptr) << "the list did not open";
  const int boxTop = window->y_root() + box->y();
  EXPECT_EQ(list->y(), boxTop + box->h());         // right below the box
  // The 128 pixels count from the top of the box, so a box 20 high leaves 108 for the list.
  EXPECT_EQ(list->y() + list->h(), boxTop + 128);  // reaching 128 pixels below its top
  EXPECT_EQ(list->w(), box->w());
  typeKey(XK_End);
  typeKey(XK_Return);
  EXPECT_EQ(Fl::grab(), nullptr);
  EXPECT_EQ(listSelected(ruleCombo), 99999);

  ASSERT_NE(open(box), nullptr);
  typeKey(XK_Home);
  typeKey(XK_Down);
  typeKey(XK_Down);
  typeKey(XK_Return);
  // Home goes to index 0 and two Downs to 2, although the list opened with 99999 selected.
  EXPECT_EQ(listSelected(ruleCombo), 2);

  // The first letter picks the next entry that starts with it.
  const auto* modes = window->child(0)->as_group()->child(modeCombo);
  listSelect(modeCombo, 0);
  ASSERT_NE(open(modes), nullptr);
  typeKey(XK_d);
  typeKey(XK_Return);
  EXPECT_EQ(listSelected(modeCombo), 1);  // "Down"
  ASSERT_NE(open(modes), nullptr);
  typeKey(XK_Escape);  // closes without choosing
  EXPECT_EQ(Fl::grab(), nullptr);
  EXPECT_EQ(listSelected(modeCombo), 1);
  listClear(ruleCombo);
}

}  // namespace
