// The toolkit layer on FLTK (X11): the main window and its controls.
// Supported: the main window with labels, text fields (one line: pasted text ends at a line
// break), drop-down lists whose opened list reaches 128 pixels below the box's top and
// scrolls (100000 entries open at once; arrows, Home/End, first letter), check boxes,
// buttons and colour panels; a click on the panel's background takes the keyboard focus;
// control actions and close requests; the window centred on RandR's primary monitor.
// The event pump is in events.cpp, the ticks in ticks.cpp, dialogs, message boxes
// and ending in dialogs.cpp, the widgets of our own in widgets.cpp.

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "toolkit/backend.h"
#include "toolkit/check_box_clicks.h"
#include "toolkit/fltk/fltk.h"
#include "toolkit/fltk/widgets.h"
#include "toolkit/icon_pixels.h"

namespace {

struct Control {
  ControlKind kind;
  Fl_Widget* widget;
};

struct FltkToolkit {
  Fl_Window* window = nullptr;
  Fl_Group* panel = nullptr;
  std::vector<Control> controls;
  CheckBoxClicks clicks;
};

FltkToolkit state;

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
  const Control* c = find(control);
  if (c != nullptr) eventQueue().postAction(control, shownBy(c->kind, control));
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

}  // namespace

Fl_Window* mainWindow() {
  return state.window;
}

CheckBoxClicks& checkBoxClicks() {
  return state.clicks;
}

std::vector<std::string> programArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

void useStartingConsole() {}

bool openToolkit() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  fl_open_display(display);
  openEventPump();
  FL_NORMAL_SIZE = kFontSize;
  fl_close = "OK";
  fl_message_title_default("pixelpress");
  openEnding(display);
  return true;
}

std::vector<std::string> toolkitStartLines() {
  return {};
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
  Fl_Window* window = newMainWindow(clientX, clientY, clientWidth, clientHeight);
  window->copy_label(title.c_str());
  window->size_range(clientWidth, clientHeight, clientWidth, clientHeight);
  window->callback(postClose);
  setWindowIcon(window);
  auto* panel = new Panel(clientWidth, clientHeight);
  panel->end();
  window->end();
  window->show();
  // The frame's boxes are set through the native window, which exists once it is mapped.
  // FLTK writes its own frame hints at show() on its connection, and the desktop sets the
  // boxes through another: the server takes two connections in no set order (a large icon
  // property can hold FLTK's hints back behind a later request of the other), so FLTK's
  // requests are through before this returns.
  Fl::flush();
  XSync(fl_display, False);
  state.window = window;
  state.panel = panel;
  mainWindowShown(window);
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
