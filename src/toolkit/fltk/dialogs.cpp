// Dialogs, message boxes and ending on FLTK (X11), one mechanism: while a GTK file dialog
// or a message box runs its own loop, the main window keeps the program's promises (its
// input reaches it, a close request or a termination signal is acted on, a lost connection
// releases the keys), and the program ends from the GUI thread however the end is asked for.
// Supported: file dialogs with one filter, opening in a real folder, the open dialog taking
// only a file that is there; a warning message box with a single OK, always on top and above
// the main window; termination signals (SIGINT, SIGTERM, SIGHUP).

#include <FL/Fl.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <FL/x.H>
#include <X11/Xproto.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/backend.h"
#include "toolkit/fltk/fltk.h"
#include "toolkit/fltk/widgets.h"

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);
// Xlib's hook on reading events, declared in its header for extensions (Xlibint.h), whose
// min and max macros would break the standard library.
extern "C" WireToEvent XESetWireToEvent(Display* display, int event, WireToEvent proc);

namespace {

// The pipes, the window and the hooks the ending mechanism works with.
struct Ending {
  int signalPipe[2] = {-1, -1};  // watched by FLTK's own loops
  int wakerPipe[2] = {-1, -1};   // starts the thread that interrupts the GUI thread's waits
  std::atomic<unsigned long> exposedWindow{0};  // the window that thread exposes
  WireToEvent xlibClientMessage = nullptr;      // Xlib's own reading of client messages
  Atom wmProtocols = 0, wmDeleteWindow = 0;
};

// The main window's input while a file dialog runs its loop (see inputRead).
struct HeldInput {
  std::vector<XEvent> events;
  bool holding = false;
  WireToEvent xlibInput[LASTEvent] = {};  // Xlib's own reading of each event type
};

// The folder a file dialog opens in: the one the last file chosen in this run is in, at first
// the current directory, or the home folder for a program started from a desktop menu
// (whose current directory is the root). Never the chooser's own memory, which for a new
// user is a list of recent files where a bare name cannot be saved.
struct FileDialogs {
  std::string lastFolder;
};

Ending ending;
HeldInput held;
FileDialogs files;
volatile sig_atomic_t terminateRequested = 0;

// Signal handlers only set a flag and write bytes; the GUI thread ends the program.
void onSignal(int) {
  const int saved = errno;
  terminateRequested = 1;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(ending.signalPipe[1], &byte, 1);
  n = write(ending.wakerPipe[1], &byte, 1);
  errno = saved;
}

void endOnRequest(EndRequest why) {
  if (EndHandler handler = endHandler()) handler(why);
  eventQueue().postClose();  // no handler yet: the event loop's close
}

void onSignalPipe(int fd, void*) {
  char bytes[16];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
  endOnRequest(EndRequest::Terminate);
}

// The GTK file chooser runs GLib's loop, which neither watches the signal pipe nor gives
// up its wait when a signal interrupts it; after each round it lets FLTK handle the
// exposures of FLTK's windows, nothing else. Waking GLib's loop ends a round. GLib is there

void wakeGlibLoop() {
  using Wakeup = void (*)(void*);
  // Called from two threads: both would find the same function.
  static std::atomic<Wakeup> wakeup{nullptr};
  if (wakeup.load() == nullptr) {
    void* glib = dlopen("libglib-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (glib == nullptr) return;
    wakeup = reinterpret_cast<Wakeup>(dlsym(glib, "g_main_context_wakeup"));
  }
  if (Wakeup w = wakeup.load()) w(nullptr);  // the default context, the chooser's
}

// Has fn(data) called on the GUI thread from inside the chooser's loop (GLib's default
// context), ahead of the loop's other work, from any thread; false while GLib is not loaded.
// Always queued: g_main_context_invoke would run it at once on a thread that finds the
// context free, before the chooser has even started (and put its own handlers in place).
bool callInGlibLoop(int (*fn)(void*), void* data) {
  using IdleAdd = unsigned (*)(int, int (*)(void*), void*, void*);
  static std::atomic<IdleAdd> idleAdd{nullptr};
  if (idleAdd.load() == nullptr) {
    void* glib = dlopen("libglib-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (glib == nullptr) return false;
    idleAdd = reinterpret_cast<IdleAdd>(dlsym(glib, "g_idle_add_full"));
  }
  IdleAdd add = idleAdd.load();
  if (add == nullptr) return false;
  constexpr int kPriorityHigh = -100;  // G_PRIORITY_HIGH: before the loop's events
  add(kPriorityHigh, fn, data, nullptr);
  return true;
}

// A function of GTK or of the GLib libraries under it, as FLTK loaded them for its chooser
// (never linked: where GTK is missing FLTK shows a chooser of its own); null until then.
template <typename Function>
Function gtkFunction(const char* name) {
  static void* gtk = nullptr;  // the GUI thread's only
  if (gtk == nullptr)
    for (const char* library : {"libgtk-x11-2.0.so.0", "libgtk-3.so.0"})
      if ((gtk = dlopen(library, RTLD_LAZY | RTLD_NOLOAD)) != nullptr) break;
  return gtk != nullptr ? reinterpret_cast<Function>(dlsym(gtk, name)) : nullptr;
}

// The GTK chooser's own connection to the display, once GTK has opened it; null before.
Display* chooserDisplay() {
  using GetDefault = void* (*)();
  using GetXDisplay = Display* (*)(void*);
  const auto getDefault = gtkFunction<GetDefault>("gdk_display_get_default");
  const auto getXDisplay = gtkFunction<GetXDisplay>("gdk_x11_display_get_xdisplay");
  void* gdkDisplay = getDefault != nullptr ? getDefault() : nullptr;
  return gdkDisplay != nullptr && getXDisplay != nullptr ? getXDisplay(gdkDisplay) : nullptr;
}

// The open dialog takes only a file that is there. GTK's chooser answers "accept" for any
// name typed into it; an emission hook, which runs before the handlers of the answer, turns
// that answer into "none" when the name names nothing, so the chooser stays open, and a
// message over it says why. Installed once GTK is there, on the GUI thread.
struct GValueSlot {  // GLib's GValue: a type and two words
  std::size_t type;
  std::uint64_t data[2];
};
constexpr int kResponseNone = -1, kResponseAccept = -3, kResponseOk = -5;
constexpr int kChooserOpen = 0;  // GTK_FILE_CHOOSER_ACTION_OPEN

int refuseMissingFile(void*, unsigned count, const GValueSlot* values, void*) {
  using GetObject = void* (*)(const GValueSlot*);
  using GetInt = int (*)(const GValueSlot*);
  using SetInt = void (*)(GValueSlot*, int);
  using TypeOf = std::size_t (*)();
  using IsA = int (*)(void*, std::size_t);
  using GetAction = int (*)(void*);
  using GetName = char* (*)(void*);
  using Free = void (*)(void*);
  using NewMessage = void* (*)(void*, int, int, int, const char*, ...);
  using SetTitle = void (*)(void*, const char*);
  using GetTitle = const char* (*)(void*);
  using Connect = unsigned long (*)(void*, const char*, void*, void*, void*, int);
  using Show = void (*)(void*);
  static const auto getObject = gtkFunction<GetObject>("g_value_get_object");
  static const auto getInt = gtkFunction<GetInt>("g_value_get_int");
  static const auto setInt = gtkFunction<SetInt>("g_value_set_int");
  static const auto chooserType = gtkFunction<TypeOf>("gtk_file_chooser_get_type");
  static const auto isA = gtkFunction<IsA>("g_type_check_instance_is_a");
  static const auto getAction = gtkFunction<GetAction>("gtk_file_chooser_get_action");
  static const auto getName = gtkFunction<GetName>("gtk_file_chooser_get_filename");
  static const auto gFree = gtkFunction<Free>("g_free");
  static const auto newMessage = gtkFunction<NewMessage>("gtk_message_dialog_new");
  static const auto setTitle = gtkFunction<SetTitle>("gtk_window_set_title");
  static const auto getTitle = gtkFunction<GetTitle>("gtk_window_get_title");
  static const auto connect = gtkFunction<Connect>("g_signal_connect_data");
  static const auto destroy = gtkFunction<Show>("gtk_widget_destroy");
  static const auto show = gtkFunction<Show>("gtk_widget_show");
  if (count < 2 || !getObject || !getInt || !setInt || !chooserType || !isA || !getAction ||
      !getName || !gFree)
    return 1;
  void* dialog = getObject(&values[0]);
  const int answer = getInt(&values[1]);
  if (dialog == nullptr || (answer != kResponseAccept && answer != kResponseOk) ||
      !isA(dialog, chooserType()) || getAction(dialog) != kChooserOpen)
    return 1;
  char* name = getName(dialog);
  if (name == nullptr) return 1;
  std::error_code ec;
  const bool missing = !std::filesystem::exists(std::filesystem::u8path(name), ec) && !ec;
  const std::string shown = std::filesystem::u8path(name).filename().u8string();
  gFree(name);
  if (!missing) return 1;
  setInt(const_cast<GValueSlot*>(&values[1]), kResponseNone);
  if (newMessage && setTitle && getTitle && connect && destroy && show) {
    constexpr int kModal = 1 | 2, kWarning = 1, kOk = 1, kSwapped = 2;
    void* message =
        newMessage(dialog, kModal, kWarning, kOk,
                   "%s\nFile not found.\nCheck the file name and try again.", shown.c_str());
    if (message != nullptr) {
      setTitle(message, getTitle(dialog));
      connect(message, "response", reinterpret_cast<void*>(destroy), message, nullptr, kSwapped);
      show(message);
    }
  }
  return 1;  // stays in place for the next dialog
}

void refuseMissingFiles() {
  static bool installed = false;
  if (installed) return;
  using TypeOf = std::size_t (*)();
  using ClassRef = void* (*)(std::size_t);
  using Lookup = unsigned (*)(const char*, std::size_t);
  using AddHook = unsigned long (*)(unsigned, unsigned, void*, void*, void*);
  const auto dialogType = gtkFunction<TypeOf>("gtk_dialog_get_type");
  const auto classRef = gtkFunction<ClassRef>("g_type_class_ref");
  const auto lookup = gtkFunction<Lookup>("g_signal_lookup");
  const auto addHook = gtkFunction<AddHook>("g_signal_add_emission_hook");
  if (!dialogType || !classRef || !lookup || !addHook) return;
  classRef(dialogType());  // its signals exist once its class does
  const unsigned response = lookup("response", dialogType());
  if (response == 0) return;
  addHook(response, 0, reinterpret_cast<void*>(refuseMissingFile), nullptr, nullptr);
  installed = true;
}

// How often the thread below wakes the GUI thread once a termination signal came.
constexpr int kWakeIntervalMs = 50;

// From the first termination signal on, wakes the GUI thread until the program has
// ended. Between its rounds the GTK chooser hands FLTK only the exposures of FLTK's own
// windows, so the main window is exposed and redraws (MainWindow).
void interruptGuiThread() {
  char byte = 0;
  while (read(ending.wakerPipe[0], &byte, 1) != 1) {
  }
  // A connection of its own: FLTK's belongs to the GUI thread.
  Display* display = XOpenDisplay(nullptr);
  for (;;) {
    const unsigned long window = ending.exposedWindow;
    if (display != nullptr && window != 0) {
      XEvent exposure{};
      exposure.xexpose.type = Expose;
      exposure.xexpose.window = window;
      exposure.xexpose.width = exposure.xexpose.height = 1;
      XSendEvent(display, window, False, ExposureMask, &exposure);
      XFlush(display);
    }
    wakeGlibLoop();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWakeIntervalMs));
  }
}

// The main window: between a GTK chooser's rounds FLTK redraws it after an exposure, and
// then a termination request is acted on.
class MainWindow : public Fl_Window {
 public:
  MainWindow(int x, int y, int w, int h) : Fl_Window(x, y, w, h) {}
  void draw() override {
    if (terminateRequested) endOnRequest(EndRequest::Terminate);
    Fl_Window::draw();
  }
};

bool makePipe(int (&ends)[2]) {
  if (pipe(ends) != 0) return false;
  for (int fd : ends) fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  return true;
}

void catchCloseSignals() {
  if (!makePipe(ending.signalPipe) || !makePipe(ending.wakerPipe)) return;
  fcntl(ending.signalPipe[0], F_SETFL, fcntl(ending.signalPipe[0], F_GETFL) | O_NONBLOCK);
  Fl::add_fd(ending.signalPipe[0], FL_READ, onSignalPipe);
  std::thread(interruptGuiThread).detach();
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

// Xlib calls this when a connection breaks, whichever it is, and ends the process when it
// returns. The window's connection alone can be cut (xkill, a window manager's force quit),
// or the file chooser's own (xkill on the dialog), while the desktop's, which pressed the
// keys, still works: release them through it. When that fails too (this runs again for the
// desktop's connection), or the desktop's connection broke first, the X server is gone.
int onConnectionLost(Display* display) {
  static bool releasing = false;
  if (!releasing && (display == fl_display || display == chooserDisplay())) {
    releasing = true;
    if (EndHandler handler = endHandler())
      handler(display == fl_display ? EndRequest::WindowLost : EndRequest::DialogLost);
  }
  std::fputs("pixelpress: the connection to the X server was lost; no key could be released\n",
             stderr);
  std::_Exit(1);
}

// Every close request, as Xlib reads it from the window's connection: the GTK chooser's
// loop reads the window's events but lets FLTK handle only exposures and configures, and
// FLTK's own message boxes ignore the other windows' close requests; queued here, a close
// request waits for the dialog and is then handled (a second one merges into the first).

Bool closeRequestsRead(Display* display, XEvent* event, xEvent* wire) {
  const Bool taken = ending.xlibClientMessage(display, event, wire);
  if (taken && event->type == ClientMessage && mainWindow() != nullptr &&
      event->xclient.window == ending.exposedWindow.load() && event->xclient.format == 32 &&
      event->xclient.message_type == ending.wmProtocols &&
      static_cast<Atom>(event->xclient.data.l[0]) == ending.wmDeleteWindow)
    eventQueue().postClose();
  return taken;
}

void readCloseRequests(Display* display) {
  ending.wmProtocols = XInternAtom(display, "WM_PROTOCOLS", False);
  ending.wmDeleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  ending.xlibClientMessage = XESetWireToEvent(display, ClientMessage, closeRequestsRead);
}

// Input for FLTK's windows that Xlib reads while the GTK chooser runs its loop. That loop
// reads the main window's events too but hands FLTK only exposures and configures; the
// rest is kept here as Xlib reads it and handed to FLTK from GLib's loop, between the
// chooser's rounds, so the main window stays usable: a button or check box takes its click
// (its action queued for after the dialog), a list opens and takes its choice, a field takes
// what is typed. GUI thread only (Xlib reads the window's connection there alone).
constexpr int kHeldInput[] = {KeyPress,     KeyRelease,      ButtonPress,      ButtonRelease,
                              MotionNotify, EnterNotify,     LeaveNotify,      FocusIn,
                              FocusOut,     SelectionNotify, SelectionRequest, SelectionClear};

void handOverInput() {
  std::vector<XEvent> events;
  events.swap(held.events);
  for (XEvent& event : events) {
    if (fl_find(event.xany.window) == nullptr || XFilterEvent(&event, 0)) continue;
    fl_handle(event);
  }
  Fl::flush();
}

int handOverInputInGlibLoop(void*) {
  handOverInput();
  return 0;  // once
}

constexpr int kEventTypeMask = 0x7F;

Bool inputRead(Display* display, XEvent* event, xEvent* wire) {
  // The wire type without the bit that marks an event sent by another client.
  const Bool taken = held.xlibInput[wire->u.u.type & kEventTypeMask](display, event, wire);
  if (taken && held.holding) {
    held.events.push_back(*event);
    if (held.events.size() == 1) {
      using IdleAdd = unsigned (*)(int, int (*)(void*), void*, void*);
      static const auto idleAdd = gtkFunction<IdleAdd>("g_idle_add_full");
      if (idleAdd != nullptr) idleAdd(0, handOverInputInGlibLoop, nullptr, nullptr);
    }
  }
  return taken;
}

void holdInputDuringDialogs(Display* display) {
  for (int type : kHeldInput) held.xlibInput[type] = XESetWireToEvent(display, type, inputRead);
}

// A message box (FLTK's, modal and transient for the main window) is always on top, and
// stays above the main window whatever the window manager does with that hint, or where
// there is none: whenever the main window is restacked while the box is up, the box is
// raised again.
int keepMessageBoxOnTop(void* native, void*) {
  const auto* event = static_cast<const XEvent*>(native);
  Fl_Window* box = Fl::modal();
  if (box == nullptr || !box->shown() || mainWindow() == nullptr || !mainWindow()->shown())
    return 0;
  const Window boxWindow = fl_xid(box);
  if (event->type == MapNotify && event->xmap.window == boxWindow) {
    // _NET_WM_STATE_ABOVE, asked of the window manager as a shown window asks for it.
    const Atom wmState = XInternAtom(fl_display, "_NET_WM_STATE", False);
    const Atom above = XInternAtom(fl_display, "_NET_WM_STATE_ABOVE", False);
    XEvent ask{};
    ask.xclient.type = ClientMessage;
    ask.xclient.window = boxWindow;
    ask.xclient.message_type = wmState;
    ask.xclient.format = 32;
    ask.xclient.data.l[0] = 1;  // add
    ask.xclient.data.l[1] = static_cast<long>(above);
    ask.xclient.data.l[3] = 1;  // from an application
    XSendEvent(fl_display, RootWindow(fl_display, fl_screen), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ask);
  } else if (event->type == ConfigureNotify && event->xconfigure.window == fl_xid(mainWindow())) {
    XRaiseWindow(fl_display, boxWindow);
  }
  return 0;  // FLTK goes on with the event
}

// The main window while a dialog or a message box is open. The program's promises hold:
// - an open drop-down list closes first: its grab of the keyboard and pointer would leave
//   the dialog, and the whole desktop, without input;
// - a close request (the close box, the window manager's Close) is queued, to be handled
//   after the dialog (closeRequestsRead sees it however the dialog's loop reads it);
// - the program's handler of a lost connection is in force: the GTK chooser puts its own in
//   place for the whole process when it first opens its display;
// - while a file dialog is open the main window's input reaches it (held.events), and a
//   thread wakes the chooser's loop whenever the window's connection has news (input, a
//   close request, the connection cut by xkill), so that it is read at once.
// FLTK's own message boxes are modal: the main window waits for them, under them
// (keepMessageBoxOnTop).
class WhileDialogOpen {
 public:
  explicit WhileDialogOpen(bool fileDialog) : messageBox_(!fileDialog) {
    closeListPopup();
    if (messageBox_) Fl::add_system_handler(keepMessageBoxOnTop, nullptr);
    if (!fileDialog || mainWindow() == nullptr || !mainWindow()->shown()) return;
    handlerBack = false;
    held.holding = true;
    if (pipe(stop_) != 0) return;
    thread_ = std::thread([this] { run(); });
  }

  ~WhileDialogOpen() {
    if (thread_.joinable()) {
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = write(stop_[1], &byte, 1);
      thread_.join();
    }
    for (int fd : stop_)
      if (fd >= 0) close(fd);
    if (messageBox_) Fl::remove_system_handler(keepMessageBoxOnTop);
    XSetIOErrorHandler(onConnectionLost);
    if (held.holding) {
      held.holding = false;
      handOverInput();  // what came after the chooser's last round
    }
  }

  WhileDialogOpen(const WhileDialogOpen&) = delete;
  WhileDialogOpen& operator=(const WhileDialogOpen&) = delete;

 private:
  // Called in the chooser's loop, so after the chooser has opened its display and put its
  // own handler in place. A call still waiting when its dialog closed runs in the next one's
  // loop: it touches no dialog of its own.
  static int takeBackConnectionHandler(void*) {
    XSetIOErrorHandler(onConnectionLost);
    refuseMissingFiles();
    handlerBack = true;
    return 0;  // once
  }
  static inline std::atomic<bool> handlerBack{false};

  void run() {
    // The window's connection is only watched here, never read: the GUI thread reads it,
    // and only once the program's handler of a lost connection is back in force.
    pollfd fds[] = {{stop_[0], POLLIN, 0}, {ConnectionNumber(fl_display), POLLIN | POLLRDHUP, 0}};
    bool asked = false;
    for (;;) {
      if (!asked) asked = callInGlibLoop(takeBackConnectionHandler, nullptr);
      const bool watchWindow = handlerBack;
      if (poll(fds, watchWindow ? 2 : 1, watchWindow ? -1 : 10) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      if (watchWindow && fds[1].revents != 0) {
        // The handler again, in case the chooser put its own back since: it runs in the same
        // round of the chooser's loop, before FLTK reads.
        callInGlibLoop(takeBackConnectionHandler, nullptr);
        // Time for the GUI thread to read what woke us before we look again.
        pollfd stop = fds[0];
        if (poll(&stop, 1, kReadPauseMs) > 0) return;
      }
    }
  }

  static constexpr int kReadPauseMs = 10;
  const bool messageBox_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// The chooser's connection between dialogs. The X server goes on sending it what GDK asked
// for (the keyboard's state on every lock key, its mapping on every layout switch); unread,
// that would pile up in the socket, and then in the X server, for the whole session. GDK
// takes it in here, as its own loop would, and keeps its view of the keyboard up to date
// for the next dialog. A bounded number of rounds: an idle source of GTK's that stays ready
// must not hold the GUI thread.
void takeInChooserEvents(int, void*) {
  using Iteration = int (*)(void*, int);
  const auto iteration = gtkFunction<Iteration>("g_main_context_iteration");
  if (iteration == nullptr) return;
  const XErrorHandler ours = XSetErrorHandler(nullptr);
  XSetErrorHandler(ours);
  constexpr int kMostRounds = 64;
  for (int round = 0; round < kMostRounds && iteration(nullptr, 0) != 0; ++round) {
  }
  XSetErrorHandler(ours);  // GDK's ends the process on any error of any connection
}

void watchChooserConnection() {
  static bool watched = false;
  Display* chooser = chooserDisplay();
  if (watched || chooser == nullptr || chooser == fl_display) return;
  watched = true;
  Fl::add_fd(ConnectionNumber(chooser), FL_READ, takeInChooserEvents);
}

std::string startFolder() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!files.lastFolder.empty() && fs::is_directory(fs::u8path(files.lastFolder), ec))
    return files.lastFolder;
  const fs::path current = fs::current_path(ec);
  if (!ec && current != current.root_path()) return current.u8string();
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/' && fs::is_directory(home, ec)) return home;
  return ec ? std::string() : current.u8string();
}

std::string runFileDialog(Fl_Native_File_Chooser::Type type, int options, const std::string& title,
                          const std::string& filterName, const std::string& extension) {
  WhileDialogOpen guard(true);
  Fl_Native_File_Chooser chooser;
  chooser.type(type);
  chooser.options(options);
  chooser.title(title.c_str());
  const std::string folder = startFolder();
  if (!folder.empty()) chooser.directory(folder.c_str());
  const std::string filter = filterName + "\t*." + extension;
  chooser.filter(filter.c_str());
  // The GTK chooser installs its own X error handler, which ends the process on any error
  // of any connection: the program's own handler comes back after every dialog.
  const XErrorHandler ours = XSetErrorHandler(nullptr);
  XSetErrorHandler(ours);
  const bool chosen = chooser.show() == 0 && chooser.filename() != nullptr;
  XSetErrorHandler(ours);
  watchChooserConnection();
  if (!chosen) return "";
  const std::string path = chooser.filename();
  files.lastFolder = std::filesystem::u8path(path).parent_path().u8string();
  return path;
}

}  // namespace

Fl_Window* newMainWindow(int x, int y, int w, int h) {
  return new MainWindow(x, y, w, h);
}

void mainWindowShown(Fl_Window* window) {
  ending.exposedWindow = fl_xid(window);
}

void openEnding(Display* display) {
  XSetIOErrorHandler(onConnectionLost);
  readCloseRequests(display);
  holdInputDuringDialogs(display);
  catchCloseSignals();
}

bool endRequested() {
  return terminateRequested != 0;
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
    WhileDialogOpen guard(false);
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
  WhileDialogOpen guard(false);
  fl_alert("%s", text.c_str());
}
