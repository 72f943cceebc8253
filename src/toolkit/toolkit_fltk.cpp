// The toolkit layer on FLTK (X11).
// Supported: the main window with labels, text fields, drop-down lists, check boxes,
// buttons and colour panels; control actions and close requests (close box, window
// manager, SIGINT, SIGTERM, SIGHUP) fed into the program's event queue; file dialogs with
// one filter; a warning message box with a single OK.
// Not supported: the opened drop-down list keeps FLTK's own height rather than reaching a
// fixed 128 pixels; "always on top" for the message box is left to the window manager.

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <FL/x.H>
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "toolkit/backend.h"

namespace {

constexpr Fl_Fontsize kFontSize = 10;

// FLTK draws "&x" as an underlined x and "@name" as a symbol; rule names are plain text.
std::string plainLabel(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&' || c == '@') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

// A drop-down list whose entries are ours: the FLTK menu is rebuilt from them only when
// they changed and the list is about to be drawn or used, so adding many entries stays
// linear.
class DropDown : public Fl_Choice {
 public:
  DropDown(int x, int y, int w, int h) : Fl_Choice(x, y, w, h) {}

  std::vector<std::string> entries;
  int selected = -1;

  void changed() {
    stale_ = true;
    redraw();
  }
  void sync() {
    if (!stale_) return;
    stale_ = false;
    labels_.clear();
    labels_.reserve(entries.size());
    for (const auto& e : entries) labels_.push_back(plainLabel(e));
    items_.assign(labels_.size() + 1, Fl_Menu_Item{});
    for (std::size_t i = 0; i < labels_.size(); ++i) {
      items_[i].text = labels_[i].c_str();
      items_[i].labelsize_ = kFontSize;
    }
    menu(items_.data());
    if (selected >= 0)
      Fl_Choice::value(selected);
    else
      Fl_Choice::value(static_cast<const Fl_Menu_Item*>(nullptr));
  }
  void select(int index) {
    sync();
    selected = index;
    if (index >= 0)
      Fl_Choice::value(index);
    else
      Fl_Choice::value(static_cast<const Fl_Menu_Item*>(nullptr));
  }

  void draw() override {
    sync();
    Fl_Choice::draw();
  }
  int handle(int event) override {
    sync();
    // Opening the list runs FLTK's menu loop until it closes; ticks go on meanwhile.
    ++listsOpen;
    const int handled = Fl_Choice::handle(event);
    --listsOpen;
    return handled;
  }

  static int listsOpen;

 private:
  bool stale_ = true;
  std::vector<std::string> labels_;
  std::vector<Fl_Menu_Item> items_;
};

// A one-line text field: pasted or dropped text ends at its first line break, as in a
// one-line edit box on Windows, so a field's text is always one line of the rule file.
class TextField : public Fl_Input {
 public:
  TextField(int x, int y, int w, int h) : Fl_Input(x, y, w, h) {}
  int handle(int event) override {
    if (event != FL_PASTE || Fl::e_text == nullptr) return Fl_Input::handle(event);
    const int length = Fl::e_length;
    int line = 0;
    while (line < length && Fl::e_text[line] != '\n' && Fl::e_text[line] != '\r') ++line;
    Fl::e_length = line;
    const int handled = Fl_Input::handle(event);
    Fl::e_length = length;
    return handled;
  }
};

int DropDown::listsOpen = 0;

void (*tickHandlerWhileListOpen)() = nullptr;

// Runs after every round of FLTK's loops, a menu's included.
void handleTicksWhileListOpen(void*) {
  if (DropDown::listsOpen > 0 && tickHandlerWhileListOpen != nullptr && eventQueue().takeTick())
    tickHandlerWhileListOpen();
}

// Static text in a thin border, drawn one pixel from the left edge: the labels are laid
// out for text that fills them.
class Label : public Fl_Box {
 public:
  Label(int x, int y, int w, int h) : Fl_Box(FL_BORDER_BOX, x, y, w, h, nullptr) {}
  void draw() override {
    draw_box();
    draw_label(x() + 2, y(), w() - 3, h(), FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
  }
};

struct Control {
  ControlKind kind;
  Fl_Widget* widget;
};

struct FltkToolkit {
  Fl_Window* window = nullptr;
  Fl_Group* panel = nullptr;
  std::vector<Control> controls;
  int signalPipe[2] = {-1, -1};  // watched by FLTK's own loops
  int nudgePipe[2] = {-1, -1};   // wakes the thread that interrupts the GUI thread's waits
  std::atomic<unsigned long> nudgeWindow{0};  // the window the waking thread exposes
  int wakeFd = -1;  // an eventfd the timer thread writes to wake the event loop
};

FltkToolkit state;
volatile sig_atomic_t terminateRequested = 0;

Control* find(ControlId id) {
  if (id < 0 || static_cast<std::size_t>(id) >= state.controls.size()) return nullptr;
  return &state.controls[static_cast<std::size_t>(id)];
}

DropDown* dropDown(ControlId id) {
  Control* c = find(id);
  return c != nullptr && c->kind == ControlKind::DropDown ? static_cast<DropDown*>(c->widget)
                                                          : nullptr;
}

void postAction(Fl_Widget*, void* id) {
  const auto control = static_cast<ControlId>(reinterpret_cast<std::intptr_t>(id));
  if (DropDown* list = dropDown(control)) list->selected = list->Fl_Choice::value();
  eventQueue().postAction(control);
}

void postClose(Fl_Widget*, void*) {
  // FLTK reports Escape as a close request; only the close box and the window manager are.
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
  eventQueue().postClose();
}

// Signal handlers only set a flag and write bytes; the GUI thread ends the program.
void onSignal(int) {
  const int saved = errno;
  terminateRequested = 1;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(state.signalPipe[1], &byte, 1);
  n = write(state.nudgePipe[1], &byte, 1);
  errno = saved;
}

void endAtOnce(EndRequest why) {
  if (EndHandler handler = endHandler()) handler(why);
  eventQueue().postClose();  // no handler yet: the event loop's close
}

void onSignalPipe(int fd, void*) {
  char bytes[16];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
  endAtOnce(EndRequest::Terminate);
}

// The GTK file chooser runs GLib's loop, which watches neither the signal pipe nor gives
// up its wait when a signal interrupts it; it hands control back to FLTK, which handles
// the pipe, after each round. Waking GLib's loop ends the round. GLib is there only once
// FLTK has loaded it for a chooser; it may be woken from any thread.
void wakeGlibLoop() {
  static void* glib = nullptr;
  static void (*wakeup)(void*) = nullptr;
  if (glib == nullptr) {
    glib = dlopen("libglib-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (glib == nullptr) return;
    wakeup = reinterpret_cast<void (*)(void*)>(dlsym(glib, "g_main_context_wakeup"));
  }
  if (wakeup != nullptr) wakeup(nullptr);  // the default context, the chooser's
}

// From the first termination signal on, wakes the GUI thread until the program has
// ended. Between its rounds the GTK chooser hands FLTK only the exposures of FLTK's own
// windows, so the main window is exposed and redraws (MainWindow).
void interruptGuiThread() {
  char byte = 0;
  while (read(state.nudgePipe[0], &byte, 1) != 1) {
  }
  // A connection of its own: FLTK's belongs to the GUI thread.
  Display* display = XOpenDisplay(nullptr);
  for (;;) {
    const unsigned long window = state.nudgeWindow;
    if (display != nullptr && window != 0) {
      XEvent exposure{};
      exposure.xexpose.type = Expose;
      exposure.xexpose.window = window;
      exposure.xexpose.width = exposure.xexpose.height = 1;
      XSendEvent(display, window, False, ExposureMask, &exposure);
      XFlush(display);
    }
    wakeGlibLoop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The main window: between a GTK chooser's rounds FLTK redraws it after an exposure, and
// then a termination request is acted on.
class MainWindow : public Fl_Window {
 public:
  MainWindow(int x, int y, int w, int h) : Fl_Window(x, y, w, h) {}
  void draw() override {
    if (terminateRequested) endAtOnce(EndRequest::Terminate);
    Fl_Window::draw();
  }
};

void onWake(int fd, void*) {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(fd, &count, sizeof count);
}

bool makePipe(int (&ends)[2]) {
  if (pipe(ends) != 0) return false;
  for (int fd : ends) fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  return true;
}

void catchCloseSignals() {
  if (!makePipe(state.signalPipe) || !makePipe(state.nudgePipe)) return;
  fcntl(state.signalPipe[0], F_SETFL, fcntl(state.signalPipe[0], F_GETFL) | O_NONBLOCK);
  Fl::add_fd(state.signalPipe[0], FL_READ, onSignalPipe);
  std::thread(interruptGuiThread).detach();
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

// Xlib calls this when a connection breaks, and ends the process when it returns. The
// window's connection alone can be cut (xkill, a window manager's force quit) while the
// desktop's, which pressed the keys, still works: release them through it. When that fails
// too, or the desktop's connection broke first, the X server itself is gone.
int onConnectionLost(Display* display) {
  static bool windowLost = false;
  if (display == fl_display && !windowLost) {
    windowLost = true;
    if (EndHandler handler = endHandler()) handler(EndRequest::WindowLost);
  }
  std::fputs("pixelpress: the connection to the X server was lost; no key could be released\n",
             stderr);
  std::_Exit(1);
}

std::string runFileDialog(Fl_Native_File_Chooser::Type type, int options, const std::string& title,
                          const std::string& filterName, const std::string& extension) {
  Fl_Native_File_Chooser chooser;
  chooser.type(type);
  chooser.options(options);
  chooser.title(title.c_str());
  const std::string filter = filterName + "\t*." + extension;
  chooser.filter(filter.c_str());
  // The GTK chooser installs its own X error handler, which ends the process on any error
  // of any connection: the program's own handler comes back after every dialog.
  const XErrorHandler ours = XSetErrorHandler(nullptr);
  XSetErrorHandler(ours);
  const bool chosen = chooser.show() == 0 && chooser.filename() != nullptr;
  XSetErrorHandler(ours);
  return chosen ? chooser.filename() : "";
}

}  // namespace

bool openToolkit() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  fl_open_display(display);
  XSetIOErrorHandler(onConnectionLost);
  state.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state.wakeFd >= 0) Fl::add_fd(state.wakeFd, FL_READ, onWake);
  FL_NORMAL_SIZE = kFontSize;
  fl_close = "OK";
  fl_message_title_default("pixelpress");
  catchCloseSignals();
  Fl::add_check(handleTicksWhileListOpen);
  return true;
}

std::string noDisplayMessage() {
  return "cannot open the display (is DISPLAY set to a running X server? Under Wayland, "
         "XWayland provides one)";
}

ScreenSize primaryScreenSize() {
  // RandR names the primary monitor; FLTK's first screen is merely the first one listed.
  int count = 0;
  XRRMonitorInfo* monitors =
      XRRGetMonitors(fl_display, RootWindow(fl_display, fl_screen), True, &count);
  ScreenSize primary{0, 0};
  for (int i = 0; i < count; ++i) {
    if (!monitors[i].primary && i != 0) continue;
    primary = {monitors[i].width, monitors[i].height, monitors[i].x, monitors[i].y};
    if (monitors[i].primary) break;
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  if (primary.width > 0 && primary.height > 0) return primary;
  int x = 0, y = 0, w = 0, h = 0;
  Fl::screen_xywh(x, y, w, h, 0);
  return {w, h, x, y};
}

void createMainWindow(const std::string& title, int clientX, int clientY, int clientWidth,
                      int clientHeight) {
  auto* window = new MainWindow(clientX, clientY, clientWidth, clientHeight);
  window->copy_label(title.c_str());
  window->size_range(clientWidth, clientHeight, clientWidth, clientHeight);
  window->callback(postClose);
  auto* panel = new Fl_Group(0, 0, clientWidth, clientHeight);
  panel->box(FL_FLAT_BOX);
  panel->color(FL_BACKGROUND_COLOR);
  panel->end();
  window->end();
  window->show();
  // The frame's boxes are set through the native window, which exists once it is mapped.
  Fl::flush();
  state.window = window;
  state.panel = panel;
  state.nudgeWindow = fl_xid(window);
}

NativeWindow mainWindowHandle() {
  if (state.window == nullptr || !state.window->shown()) return nullptr;
  return reinterpret_cast<NativeWindow>(static_cast<std::uintptr_t>(fl_xid(state.window)));
}

void refreshFrame() {
  Fl::flush();
}

ControlId createControl(ControlKind kind, int x, int y, int width, int height,
                        const std::string& text) {
  if (state.panel == nullptr) return kNoControl;
  const auto id = static_cast<ControlId>(state.controls.size());
  void* idData = reinterpret_cast<void*>(static_cast<std::intptr_t>(id));
  Fl_Widget* widget = nullptr;
  switch (kind) {
    case ControlKind::Label: {
      auto* box = new Label(x, y, width, height);
      box->color(FL_BACKGROUND_COLOR);
      box->copy_label(plainLabel(cutControlText(text)).c_str());
      widget = box;
      break;
    }
    case ControlKind::TextField: {
      auto* input = new TextField(x, y, width, height);
      input->box(FL_DOWN_BOX);
      input->textsize(kFontSize);
      input->value(cutControlText(text).c_str());
      input->when(FL_WHEN_CHANGED);
      input->callback(postAction, idData);
      widget = input;
      break;
    }
    case ControlKind::DropDown: {
      auto* list = new DropDown(x, y, width, height);
      list->textsize(kFontSize);
      list->when(FL_WHEN_RELEASE_ALWAYS);
      list->callback(postAction, idData);
      widget = list;
      break;
    }
    case ControlKind::CheckBox: {
      auto* check = new Fl_Check_Button(x, y, width, height);
      check->callback(postAction, idData);
      widget = check;
      break;
    }
    case ControlKind::Button: {
      auto* button = new Fl_Button(x, y, width, height);
      button->copy_label(plainLabel(cutControlText(text)).c_str());
      button->callback(postAction, idData);
      widget = button;
      break;
    }
    case ControlKind::ColourPanel: {
      auto* box = new Fl_Box(FL_FLAT_BOX, x, y, width, height, nullptr);
      box->color(FL_BACKGROUND_COLOR);
      widget = box;
      break;
    }
  }
  widget->labelsize(kFontSize);
  state.panel->add(widget);
  widget->redraw();
  state.controls.push_back({kind, widget});
  return id;
}

void setText(ControlId id, const std::string& text) {
  Control* c = find(id);
  if (c == nullptr) return;
  if (c->kind == ControlKind::TextField) {
    auto* input = static_cast<Fl_Input*>(c->widget);
    input->value(cutControlText(text).c_str());
    input->position(0);  // show the start of text wider than the field, as typed text does
  } else {
    c->widget->copy_label(plainLabel(cutControlText(text)).c_str());
    c->widget->redraw();
  }
}

std::string getText(ControlId id) {
  Control* c = find(id);
  if (c == nullptr) return "";
  if (c->kind == ControlKind::TextField) {
    auto* input = static_cast<Fl_Input*>(c->widget);
    return std::string(input->value(), static_cast<std::size_t>(input->size()));
  }
  return c->widget->label() != nullptr ? c->widget->label() : "";
}

void setColour(ControlId id, int red, int green, int blue) {
  Control* c = find(id);
  if (c == nullptr) return;
  c->widget->color(
      fl_rgb_color(static_cast<uchar>(red), static_cast<uchar>(green), static_cast<uchar>(blue)));
  c->widget->redraw();
}

void setChecked(ControlId id, bool checked) {
  Control* c = find(id);
  if (c != nullptr && c->kind == ControlKind::CheckBox)
    static_cast<Fl_Check_Button*>(c->widget)->value(checked ? 1 : 0);
}

bool isChecked(ControlId id) {
  Control* c = find(id);
  return c != nullptr && c->kind == ControlKind::CheckBox &&
         static_cast<Fl_Check_Button*>(c->widget)->value() != 0;
}

void listAdd(ControlId id, const std::string& text) {
  if (DropDown* list = dropDown(id)) {
    list->entries.push_back(cutControlText(text));
    list->changed();
  }
}

void listRewrite(ControlId id, int index, const std::string& text) {
  DropDown* list = dropDown(id);
  if (list == nullptr || index < 0 || static_cast<std::size_t>(index) >= list->entries.size())
    return;
  list->entries[static_cast<std::size_t>(index)] = cutControlText(text);
  list->changed();
}

void listRemove(ControlId id, int index) {
  DropDown* list = dropDown(id);
  if (list == nullptr || index < 0 || static_cast<std::size_t>(index) >= list->entries.size())
    return;
  list->entries.erase(list->entries.begin() + index);
  if (list->selected == index)
    list->selected = -1;
  else if (list->selected > index)
    --list->selected;
  list->changed();
}

void listClear(ControlId id) {
  if (DropDown* list = dropDown(id)) {
    list->entries.clear();
    list->selected = -1;
    list->changed();
  }
}

void listSelect(ControlId id, int index) {
  DropDown* list = dropDown(id);
  if (list == nullptr) return;
  const bool valid = index >= 0 && static_cast<std::size_t>(index) < list->entries.size();
  list->select(valid ? index : -1);
}

int listSelected(ControlId id) {
  DropDown* list = dropDown(id);
  return list != nullptr ? list->selected : -1;
}

int listCount(ControlId id) {
  DropDown* list = dropDown(id);
  return list != nullptr ? static_cast<int>(list->entries.size()) : 0;
}

std::string listText(ControlId id, int index) {
  DropDown* list = dropDown(id);
  if (list == nullptr || index < 0 || static_cast<std::size_t>(index) >= list->entries.size())
    return "";
  return list->entries[static_cast<std::size_t>(index)];
}

void waitForToolkitEvents() {
  Fl::wait();
}

namespace {
TickTimer ticker;
}  // namespace

void startTicking(int periodMs, std::function<void()> fire) {
  ticker.start(periodMs, std::move(fire));
}

void stopTicking() {
  ticker.stop();
}

void handlePendingToolkitEvents() {
  Fl::check();
}

bool endRequested() {
  return terminateRequested != 0;
}

void setTickHandlerWhileListOpen(void (*handler)()) {
  tickHandlerWhileListOpen = handler;
}

// Called on the timer's thread: one write, which ends the GUI thread's wait.
void wakeToolkit() {
  const std::uint64_t one = 1;
  if (state.wakeFd < 0) return;
  [[maybe_unused]] const ssize_t n = write(state.wakeFd, &one, sizeof one);
}

std::string saveFileDialog(const std::string& title, const std::string& filterName,
                           const std::string& extension) {
  std::string path =
      runFileDialog(Fl_Native_File_Chooser::BROWSE_SAVE_FILE,
                    Fl_Native_File_Chooser::SAVEAS_CONFIRM | Fl_Native_File_Chooser::NEW_FOLDER,
                    title, filterName, extension);
  if (path.empty()) return path;
  namespace fs = std::filesystem;
  if (!fs::u8path(path).has_extension()) {
    path += "." + extension;
    // The dialog asked about the name as typed; the name saved to needs its own question.
    std::error_code ec;
    if (fs::exists(fs::u8path(path), ec) &&
        fl_choice("%s already exists.\nDo you want to replace it?", "No", "Yes", nullptr,
                  path.c_str()) != 1)
      return "";
  }
  return path;
}

std::string openFileDialog(const std::string& title, const std::string& filterName,
                           const std::string& extension) {
  return runFileDialog(Fl_Native_File_Chooser::BROWSE_FILE, 0, title, filterName, extension);
}

void messageBox(const std::string& text) {
  fl_alert("%s", text.c_str());
}
