#pragma once

// The widgets of our own on FLTK: the drop-down list with its opened list, the one-line
// text field, the label and the panel under the controls.

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_draw.H>

#include <string>
#include <vector>

#include "toolkit/toolkit.h"

constexpr Fl_Fontsize kFontSize = 10;

// FLTK draws "&x" as an underlined x and "@name" as a symbol; rule names are plain text.
std::string plainLabel(const std::string& text);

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

// Closes the opened list of any drop-down list (its grab would hold every other window).
void closeListPopup();
