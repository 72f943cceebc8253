// The toolkit layer on FLTK (X11).
// Supported: the main window with labels, text fields (one line: pasted text ends at a line
// break), drop-down lists whose opened list reaches 128 pixels below the box's top and
// scrolls (100000 entries open at once; arrows, Home/End, first letter), check boxes,
// buttons and colour panels; a click on the panel's background takes the keyboard focus;
// control actions, close requests and termination signals (also while a GTK file dialog or
// a message box is open); the window centred on RandR's primary monitor; file dialogs with
// one filter, opening in a real folder, the open dialog taking only a file that is there,
// the main window staying usable while one is open (its actions queued for afterwards); a
// warning message box with a single OK, always on top and above the main window.

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Window.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Scrollbar.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xproto.h>
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "common/trace.h"
#include "toolkit/backend.h"
#include "toolkit/check_box_clicks.h"
#include "toolkit/icon_pixels.h"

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

class ListPopup;

// The entry after `after` (round the end) whose text starts with the letter typed, as
// lists on Windows choose by letter; -1 when none does.
int nextStartingWith(const std::vector<std::string>& entries, int after, const char* typed) {
  if (typed == nullptr || typed[0] == 0 || typed[1] != 0 || entries.empty()) return -1;
  const int letter = std::tolower(static_cast<unsigned char>(typed[0]));
  const int count = static_cast<int>(entries.size());
  for (int step = 1; step <= count; ++step) {
    const int row = ((after < 0 ? -1 : after) + step) % count;
    const std::string& entry = entries[static_cast<std::size_t>(row)];
    if (!entry.empty() && std::tolower(static_cast<unsigned char>(entry[0])) == letter) return row;
  }
  return -1;
}

// A drop-down list: a box showing the selected entry; opened, a list of its own (ListPopup)
// that draws only the rows in view, so that a list of 100000 rule names opens at once.
// Choosing an entry with the mouse or the keyboard, in the box or in the list, does the
// callback; selecting from the program does not.
class DropDown : public Fl_Widget {
 public:
  DropDown(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {
    box(FL_UP_BOX);
    color(FL_BACKGROUND_COLOR);
  }

  std::vector<std::string> entries;
  int selected = -1;

  void changed();
  void select(int index) {
    selected = index;
    redraw();
  }
  // The user chose an entry.
  void chosen(int index) {
    selected = index;
    redraw();
    do_callback();
  }

  void draw() override {
    draw_box();
    const int arrow = 12;
    if (selected >= 0 && static_cast<std::size_t>(selected) < entries.size()) {
      fl_font(FL_HELVETICA, kFontSize);
      fl_color(active_r() ? FL_FOREGROUND_COLOR : fl_inactive(FL_FOREGROUND_COLOR));
      fl_draw(entries[static_cast<std::size_t>(selected)].c_str(), x() + 3, y(), w() - arrow - 5,
              h(), FL_ALIGN_LEFT | FL_ALIGN_CLIP, nullptr, 0);
    }
    const int ax = x() + w() - arrow + 2, ay = y() + h() / 2;
    fl_color(FL_FOREGROUND_COLOR);
    fl_polygon(ax, ay - 2, ax + 6, ay - 2, ax + 3, ay + 2);
    if (Fl::focus() == this) draw_focus();
  }

  int handle(int event) override;

 private:
  // Moves the selection from the keyboard while the list is closed, as a closed
  // drop-down list does on Windows (arrows, Left and Right too, Page Up and Down by the
  // opened list's page, Home, End, letters); true when the key was one of those.
  bool moveSelection(int key, const char* text);
};

// The opened list of a DropDown: a borderless window from the box's bottom edge down to 128
// pixels below the box's top, scrolling when the entries do not fit. It lives in the event
// loop like any window, so ticks go on while it is open.
class ListPopup : public Fl_Menu_Window {
 public:
  static constexpr int kReach = 128;  // from the box's top to the list's bottom

  ListPopup() : Fl_Menu_Window(0, 0, 10, 10) {
    set_override();
    bar_ = new Fl_Scrollbar(0, 0, 10, 10);
    bar_->callback(
        [](Fl_Widget* bar, void* popup) {
          auto* self = static_cast<ListPopup*>(popup);
          self->first_ = static_cast<Fl_Scrollbar*>(bar)->value();
          self->redraw();
        },
        this);
    end();
  }

  static int rowHeight() {
    fl_font(FL_HELVETICA, kFontSize);
    return fl_height() + 2;
  }
  // From the box's bottom edge to kReach below its top, room for one row at least.
  static int heightFor(const DropDown* box) { return std::max(kReach - box->h(), rowHeight() + 2); }
  // The rows the opened list shows at once: the step of Page Up and Page Down.
  static int pageFor(const DropDown* box) {
    return std::max(1, (heightFor(box) - 2) / rowHeight());
  }

  void open(DropDown* owner) {
    owner_ = owner;
    rowHeight_ = rowHeight();
    barPressed_ = false;
    const Fl_Window* window = owner->window();
    resize(window->x_root() + owner->x(), window->y_root() + owner->y() + owner->h(), owner->w(),
           heightFor(owner));
    const int entries = count();
    highlight_ = owner->selected >= 0 && owner->selected < entries ? owner->selected : 0;
    first_ = 0;
    layOut();
    show();
    Fl::grab(this);
  }

  void close() {
    if (owner_ == nullptr) return;
    Fl::grab(nullptr);
    hide();
    Fl::focus(owner_);
    owner_->redraw();
    owner_ = nullptr;
  }

  bool isOpenFor(const DropDown* list) const { return owner_ == list; }

  // The entries changed while open: keep the rows in range.
  void refresh() {
    if (owner_ == nullptr) return;
    layOut();
    redraw();
  }

  void draw() override {
    fl_draw_box(FL_BORDER_BOX, 0, 0, w(), h(), FL_BACKGROUND2_COLOR);
    if (owner_ == nullptr) return;
    const int width = listWidth();
    fl_font(FL_HELVETICA, kFontSize);
    for (int row = first_; row < count() && row < first_ + visibleRows(); ++row) {
      const int y = 1 + (row - first_) * rowHeight_;
      if (row == highlight_) {
        fl_color(FL_SELECTION_COLOR);
        fl_rectf(1, y, width - 2, rowHeight_);
        fl_color(fl_contrast(FL_FOREGROUND_COLOR, FL_SELECTION_COLOR));
      } else {
        fl_color(FL_FOREGROUND_COLOR);
      }
      fl_draw(owner_->entries[static_cast<std::size_t>(row)].c_str(), 4, y, width - 6, rowHeight_,
              FL_ALIGN_LEFT | FL_ALIGN_CLIP, nullptr, 0);
    }
    if (bar_->visible()) draw_child(*bar_);
  }

  int handle(int event) override {
    if (owner_ == nullptr) return Fl_Menu_Window::handle(event);
    const int ex = Fl::event_x(), ey = Fl::event_y();
    const bool inside = ex >= 0 && ey >= 0 && ex < w() && ey < h();
    const bool inList = inside && ex < listWidth();
    switch (event) {
      case FL_PUSH:
        if (!inside) {
          close();
          return 1;
        }
        if (!inList) {  // the scroll bar
          barPressed_ = true;
          return Fl_Menu_Window::handle(event);
        }
        if (const int row = rowAt(ey); row >= 0) choose(row);
        return 1;
      case FL_DRAG:
      case FL_RELEASE: {
        if (barPressed_) {
          barPressed_ = event == FL_DRAG;
          return Fl_Menu_Window::handle(event);
        }
        // Pressed on the box, dragged into the list: the row under the pointer is lit, and
        // releasing there chooses it. A release anywhere else leaves the list open.
        const int row = inList ? rowAt(ey) : -1;
        if (row >= 0 && event == FL_RELEASE) {
          choose(row);
        } else if (row >= 0 && row != highlight_) {
          highlight_ = row;
          redraw();
        }
        return 1;
      }
      case FL_MOVE:
        if (const int row = inList ? rowAt(ey) : -1; row >= 0 && row != highlight_) {
          highlight_ = row;
          redraw();
        }
        return 1;
      case FL_MOUSEWHEEL: scrollTo(first_ + 3 * Fl::event_dy()); return 1;
      case FL_KEYBOARD: return key(Fl::event_key(), Fl::event_text());
      default: return Fl_Menu_Window::handle(event);
    }
  }

 private:
  int count() const { return static_cast<int>(owner_->entries.size()); }
  int visibleRows() const { return std::max(1, (h() - 2) / rowHeight_); }
  int listWidth() const { return bar_->visible() ? w() - bar_->w() - 1 : w(); }
  int rowAt(int ey) const {
    const int row = first_ + (ey - 1) / rowHeight_;
    return row >= 0 && row < count() ? row : -1;
  }

  void layOut() {
    if (count() > visibleRows()) {
      bar_->resize(w() - Fl::scrollbar_size() - 1, 1, Fl::scrollbar_size(), h() - 2);
      bar_->show();
    } else {
      bar_->hide();
    }
    highlight_ = std::min(highlight_, std::max(count() - 1, 0));
    showRow(highlight_);
  }

  void scrollTo(int first) {
    first_ = std::max(0, std::min(first, count() - visibleRows()));
    bar_->value(first_, visibleRows(), 0, count());
    redraw();
  }

  void showRow(int row) {
    if (row < first_)
      scrollTo(row);
    else if (row >= first_ + visibleRows())
      scrollTo(row - visibleRows() + 1);
    else
      scrollTo(first_);
  }

  void highlight(int row) {
    if (count() == 0) return;
    highlight_ = std::max(0, std::min(row, count() - 1));
    showRow(highlight_);
  }

  void choose(int row) {
    DropDown* owner = owner_;
    close();
    owner->chosen(row);
  }

  int key(int k, const char* text) {
    switch (k) {
      case FL_Escape: close(); return 1;
      case FL_Enter:
      case FL_KP_Enter:
      case ' ':
        if (count() > 0) choose(highlight_);
        return 1;
      case FL_Up: highlight(highlight_ - 1); return 1;
      case FL_Down: highlight(highlight_ + 1); return 1;
      case FL_Page_Up: highlight(highlight_ - visibleRows()); return 1;
      case FL_Page_Down: highlight(highlight_ + visibleRows()); return 1;
      case FL_Home: highlight(0); return 1;
      case FL_End: highlight(count() - 1); return 1;
      default: break;
    }
    if (const int row = nextStartingWith(owner_->entries, highlight_, text); row >= 0)
      highlight(row);
    return 1;
  }

  DropDown* owner_ = nullptr;
  Fl_Scrollbar* bar_ = nullptr;
  int first_ = 0, highlight_ = 0, rowHeight_ = 14;
  bool barPressed_ = false;  // the pointer's button went down on the scroll bar
};

ListPopup& listPopup() {
  static ListPopup* popup = [] {
    Fl_Group* current = Fl_Group::current();
    Fl_Group::current(nullptr);  // a window of its own, in no group
    auto* created = new ListPopup();
    Fl_Group::current(current);
    return created;
  }();
  return *popup;
}

void DropDown::changed() {
  redraw();
  if (listPopup().isOpenFor(this)) listPopup().refresh();
}

bool DropDown::moveSelection(int key, const char* text) {
  const int count = static_cast<int>(entries.size());
  if (count == 0) return false;
  const int page = ListPopup::pageFor(this);
  int to = selected;
  switch (key) {
    case FL_Up:
    case FL_Left: to = selected < 0 ? 0 : selected - 1; break;
    case FL_Down:
    case FL_Right: to = selected + 1; break;
    case FL_Page_Up: to = selected - page; break;
    case FL_Page_Down: to = std::max(selected, 0) + page; break;
    case FL_Home: to = 0; break;
    case FL_End: to = count - 1; break;
    default:
      to = nextStartingWith(entries, selected, text);
      if (to < 0) return false;
  }
  to = std::max(0, std::min(to, count - 1));
  if (to != selected) chosen(to);
  return true;
}

int DropDown::handle(int event) {
  switch (event) {
    case FL_PUSH:
      if (Fl::visible_focus()) Fl::focus(this);
      listPopup().open(this);
      return 1;
    case FL_FOCUS:
    case FL_UNFOCUS: redraw(); return 1;
    case FL_KEYBOARD: {
      if (Fl::focus() != this) return 0;
      const int k = Fl::event_key();
      if (k == ' ' || k == FL_Enter || k == FL_F + 4 || (k == FL_Down && Fl::event_alt())) {
        listPopup().open(this);
        return 1;
      }
      return moveSelection(k, Fl::event_text()) ? 1 : 0;
    }
    default: return Fl_Widget::handle(event);
  }
}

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

// The panel under every control: a click on its background takes the keyboard focus from
// the field that had it, and keys typed while it has the focus go nowhere.
class Panel : public Fl_Group {
 public:
  Panel(int w, int h) : Fl_Group(0, 0, w, h) {
    box(FL_FLAT_BOX);
    color(FL_BACKGROUND_COLOR);
  }
  int handle(int event) override {
    switch (event) {
      case FL_PUSH:
        if (Fl_Group::handle(event)) return 1;
        Fl::focus(this);
        return 1;
      case FL_FOCUS:
      case FL_UNFOCUS: return 1;
      case FL_KEYBOARD:
        if (Fl::focus() == this) return 1;
        return Fl_Group::handle(event);
      default: return Fl_Group::handle(event);
    }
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
  CheckBoxClicks clicks;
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
  eventQueue().postAction(control);
}

// The box has toggled itself under the hand.
void checkBoxClicked(Fl_Widget* widget, void* id) {
  const auto box = static_cast<ControlId>(reinterpret_cast<std::intptr_t>(id));
  if (!state.clicks.clicked(box, eventQueue().postAction(box))) {
    auto* check = static_cast<Fl_Check_Button*>(widget);
    check->value(check->value() ? 0 : 1);
  }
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

// The GTK file chooser runs GLib's loop, which neither watches the signal pipe nor gives
// up its wait when a signal interrupts it; after each round it lets FLTK handle the
// exposures of FLTK's windows, nothing else. Waking GLib's loop ends a round. GLib is there
// only once FLTK has loaded it for a chooser; it may be woken from any thread.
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
// context), from any thread; false while GLib is not loaded.
bool callInGlibLoop(int (*fn)(void*), void* data) {
  using Invoke = void (*)(void*, int (*)(void*), void*);
  static std::atomic<Invoke> invoke{nullptr};
  if (invoke.load() == nullptr) {
    void* glib = dlopen("libglib-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (glib == nullptr) return false;
    invoke = reinterpret_cast<Invoke>(dlsym(glib, "g_main_context_invoke"));
  }
  Invoke call = invoke.load();
  if (call == nullptr) return false;
  call(nullptr, fn, data);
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

// Every close request, as Xlib reads it from the window's connection: the GTK chooser's
// loop reads the window's events but lets FLTK handle only exposures and configures, and
// FLTK's own message boxes ignore the other windows' close requests; queued here, a close
// request waits for the dialog and is then handled (a second one merges into the first).
using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);
}  // namespace
// Xlib's hook on reading events, declared in its header for extensions (Xlibint.h), whose
// min and max macros would break the standard library.
extern "C" WireToEvent XESetWireToEvent(Display* display, int event, WireToEvent proc);
namespace {
WireToEvent xlibClientMessage = nullptr;
Atom wmProtocols = 0, wmDeleteWindow = 0;

Bool closeRequestsRead(Display* display, XEvent* event, xEvent* wire) {
  const Bool taken = xlibClientMessage(display, event, wire);
  if (taken && event->type == ClientMessage && state.window != nullptr &&
      event->xclient.window == state.nudgeWindow.load() && event->xclient.format == 32 &&
      event->xclient.message_type == wmProtocols &&
      static_cast<Atom>(event->xclient.data.l[0]) == wmDeleteWindow)
    eventQueue().postClose();
  return taken;
}

void readCloseRequests(Display* display) {
  wmProtocols = XInternAtom(display, "WM_PROTOCOLS", False);
  wmDeleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  xlibClientMessage = XESetWireToEvent(display, ClientMessage, closeRequestsRead);
}

// Input for FLTK's windows that Xlib reads while the GTK chooser runs its loop. That loop
// reads the main window's events too but hands FLTK only exposures and configures; the
// rest is kept here as Xlib reads it and handed to FLTK from GLib's loop, between the
// chooser's rounds, so the main window stays usable: a button or check box takes its click
// (its action queued for after the dialog), a list opens and takes its choice, a field takes
// what is typed. GUI thread only (Xlib reads the window's connection there alone).
std::vector<XEvent> heldInput;
bool holdingInput = false;
WireToEvent xlibInput[LASTEvent] = {};
constexpr int kHeldInput[] = {KeyPress,     KeyRelease,      ButtonPress,      ButtonRelease,
                              MotionNotify, EnterNotify,     LeaveNotify,      FocusIn,
                              FocusOut,     SelectionNotify, SelectionRequest, SelectionClear};

void handOverInput() {
  std::vector<XEvent> events;
  events.swap(heldInput);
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

Bool inputRead(Display* display, XEvent* event, xEvent* wire) {
  const Bool taken = xlibInput[wire->u.u.type & 0x7F](display, event, wire);
  if (taken && holdingInput) {
    heldInput.push_back(*event);
    if (heldInput.size() == 1) {
      using IdleAdd = unsigned (*)(int, int (*)(void*), void*, void*);
      static const auto idleAdd = gtkFunction<IdleAdd>("g_idle_add_full");
      if (idleAdd != nullptr) idleAdd(0, handOverInputInGlibLoop, nullptr, nullptr);
    }
  }
  return taken;
}

void holdInputDuringDialogs(Display* display) {
  for (int type : kHeldInput) xlibInput[type] = XESetWireToEvent(display, type, inputRead);
}

// A message box (FLTK's, modal and transient for the main window) is always on top, and
// stays above the main window whatever the window manager does with that hint, or where
// there is none: whenever the main window is restacked while the box is up, the box is
// raised again.
int keepMessageBoxOnTop(void* native, void*) {
  const auto* event = static_cast<const XEvent*>(native);
  Fl_Window* box = Fl::modal();
  if (box == nullptr || !box->shown() || state.window == nullptr || !state.window->shown())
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
  } else if (event->type == ConfigureNotify && event->xconfigure.window == fl_xid(state.window)) {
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
// - while a file dialog is open the main window's input reaches it (heldInput), and a
//   thread wakes the chooser's loop whenever the window's connection has news (input, a
//   close request, the connection cut by xkill), so that it is read at once.
// FLTK's own message boxes are modal: the main window waits for them, under them
// (keepMessageBoxOnTop).
class WhileDialogOpen {
 public:
  explicit WhileDialogOpen(bool fileDialog) : messageBox_(!fileDialog) {
    listPopup().close();
    if (messageBox_) Fl::add_system_handler(keepMessageBoxOnTop, nullptr);
    if (!fileDialog || state.window == nullptr || !state.window->shown()) return;
    handlerBack = false;
    holdingInput = true;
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
    if (holdingInput) {
      holdingInput = false;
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

// The folder a file dialog opens in: the one the last file chosen in this run is in, at first
// the current directory, or the home folder for a program started from a desktop menu
// (whose current directory is the root). Never the chooser's own memory, which for a new
// user is a list of recent files where a bare name cannot be saved.
std::string dialogFolder;

std::string startFolder() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!dialogFolder.empty() && fs::is_directory(fs::u8path(dialogFolder), ec)) return dialogFolder;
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
  if (!chosen) return "";
  const std::string path = chooser.filename();
  dialogFolder = std::filesystem::u8path(path).parent_path().u8string();
  return path;
}

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

void useStartingConsole() {}

bool openToolkit() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  fl_open_display(display);
  XSetIOErrorHandler(onConnectionLost);
  readCloseRequests(display);
  holdInputDuringDialogs(display);
  state.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state.wakeFd >= 0) Fl::add_fd(state.wakeFd, FL_READ, onWake);
  FL_NORMAL_SIZE = kFontSize;
  fl_close = "OK";
  fl_message_title_default("pixelpress");
  catchCloseSignals();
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

namespace {

// The program's icon for the window manager (the window's _NET_WM_ICON), as the Windows
// build carries it in its resources. FLTK copies the images.
void setWindowIcon(Fl_Window* window) {
  constexpr int kCount = static_cast<int>(std::size(kIconSizes));
  const Fl_RGB_Image* images[kCount];
  std::vector<std::unique_ptr<Fl_RGB_Image>> kept;
  for (int i = 0; i < kCount; ++i) {
    kept.push_back(std::make_unique<Fl_RGB_Image>(kIconPixels[i], kIconSizes[i], kIconSizes[i], 4));
    images[i] = kept.back().get();
  }
  window->icons(images, kCount);
}

}  // namespace

void createMainWindow(const std::string& title, int clientX, int clientY, int clientWidth,
                      int clientHeight) {
  auto* window = new MainWindow(clientX, clientY, clientWidth, clientHeight);
  window->copy_label(title.c_str());
  window->size_range(clientWidth, clientHeight, clientWidth, clientHeight);
  window->callback(postClose);
  setWindowIcon(window);
  auto* panel = new Panel(clientWidth, clientHeight);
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
      list->callback(postAction, idData);
      widget = list;
      break;
    }
    case ControlKind::CheckBox: {
      auto* check = new Fl_Check_Button(x, y, width, height);
      check->callback(checkBoxClicked, idData);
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
    static_cast<Fl_Check_Button*>(c->widget)->value(checked != state.clicks.flipped(id) ? 1 : 0);
}

bool isChecked(ControlId id) {
  Control* c = find(id);
  return c != nullptr && c->kind == ControlKind::CheckBox &&
         (static_cast<Fl_Check_Button*>(c->widget)->value() != 0) != state.clicks.flipped(id);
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
// Ticks from a timerfd on absolute deadlines, watched by FLTK's own wait on the GUI thread:
// no thread wakes the GUI thread for each tick. Expirations missed while the GUI thread was
// busy (a long pass, a file dialog) merge into one tick, and the next keeps the grid. While
// paused the timerfd stays armed but unwatched, and the wait watches the pause's fd instead.
class TimerFdTicker {
 public:
  void start(int periodMs, std::function<bool()> post) {
    stop();
    if (periodMs <= 0) return;
    post_ = std::move(post);
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ >= 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long periodNs = static_cast<long>(periodMs) * 1000000L;
      periodNs_ = periodNs;
      firstNs_ = nanoseconds(now) + periodNs;
      itimerspec schedule{};
      schedule.it_interval.tv_sec = periodNs / 1000000000L;
      schedule.it_interval.tv_nsec = periodNs % 1000000000L;
      schedule.it_value.tv_sec = now.tv_sec + (now.tv_nsec + periodNs) / 1000000000L;
      schedule.it_value.tv_nsec = (now.tv_nsec + periodNs) % 1000000000L;
      if (timerfd_settime(fd_, TFD_TIMER_ABSTIME, &schedule, nullptr) == 0) {
        Fl::add_fd(fd_, FL_READ, expired, this);
        return;
      }
      close(fd_);
      fd_ = -1;
    }
    // No timerfd: a thread of our own ticks and wakes the GUI thread.
    fallback_.start(periodMs, [this] {
      if (post_()) wakeToolkit();
    });
  }

  void stop() {
    fallback_.stop();
    if (fd_ >= 0) {
      Fl::remove_fd(watched());
      close(fd_);
      fd_ = -1;
    }
    pausedOn_ = -1;
    changed_ = nullptr;
    Fl::remove_timeout(recheck, this);
  }

  bool pause(int fd, std::function<bool()> changed) {
    if (fd_ < 0) return false;  // no timer, or the fallback thread's
    Fl::remove_fd(watched());
    pausedOn_ = fd;
    changed_ = std::move(changed);
    Fl::add_fd(pausedOn_, FL_READ, activity, this);
    Fl::remove_timeout(recheck, this);
    Fl::add_timeout(kPausedRecheckMs / 1000.0, recheck, this);
    return true;
  }

  void resume() {
    if (pausedOn_ < 0) return;
    Fl::remove_fd(pausedOn_);
    Fl::remove_timeout(recheck, this);
    pausedOn_ = -1;
    changed_ = nullptr;
    // The deadlines passed while paused were skipped, not missed: the first tick is the
    // next deadline, not one at once for them.
    std::uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t n = read(fd_, &expirations, sizeof expirations);
    Fl::add_fd(fd_, FL_READ, expired, this);
  }

 private:
  int watched() const { return pausedOn_ >= 0 ? pausedOn_ : fd_; }

  static std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
  static std::int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return nanoseconds(now);
  }
  // The latest deadline of the grid at or before t.
  std::int64_t deadlineBefore(std::int64_t t) const {
    if (t < firstNs_) return firstNs_ - periodNs_;
    return firstNs_ + (t - firstNs_) / periodNs_ * periodNs_;
  }

  // Something arrived while paused. A change is acted on at once: a running timer would
  // have seen it at its next deadline, up to a period later, but a paused one has nothing to
  // wait for. The ticks after it keep the grid.
  static void activity(int, void* self) {
    auto* ticker = static_cast<TimerFdTicker*>(self);
    if (!ticker->changed_ || !ticker->changed_()) return;
    trace(TraceKind::Woken);
    ticker->resume();
    ticker->post_();
  }

  static void recheck(void* self) {
    activity(-1, self);
    if (static_cast<TimerFdTicker*>(self)->pausedOn_ >= 0)
      Fl::repeat_timeout(kPausedRecheckMs / 1000.0, recheck, self);
  }

  static void expired(int fd, void* self) {
    auto* ticker = static_cast<TimerFdTicker*>(self);
    std::uint64_t expirations = 0;
    if (read(fd, &expirations, sizeof expirations) <= 0) return;
    if (traceRing != nullptr) {
      const std::int64_t now = nowNs();
      trace(TraceKind::Deadline,
            static_cast<std::int32_t>((now - ticker->deadlineBefore(now)) / 1000),
            static_cast<std::int32_t>(expirations));
    }
    ticker->post_();
  }

  int fd_ = -1;
  std::int64_t firstNs_ = 0, periodNs_ = 1;  // the grid: the first deadline and the period
  int pausedOn_ = -1;                        // the fd watched instead of the timerfd while paused
  std::function<bool()> changed_;
  std::function<bool()> post_;
  TickTimer fallback_;
};

TimerFdTicker ticker;
}  // namespace

void startTicking(int periodMs, std::function<bool()> post) {
  ticker.start(periodMs, std::move(post));
}

void stopTicking() {
  ticker.stop();
}

bool pauseTicking(int fd, std::function<bool()> changed) {
  return ticker.pause(fd, std::move(changed));
}

void resumeTicking() {
  ticker.resume();
}

void handlePendingToolkitEvents() {
  Fl::check();
}

bool endRequested() {
  return terminateRequested != 0;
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

void handingOut(const Event& event) {
  if (event.kind == EventKind::Action) state.clicks.handedOut(event.source);
}
