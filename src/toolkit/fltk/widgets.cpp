// The widgets of our own on FLTK.

#include "toolkit/fltk/widgets.h"

#include <FL/Enumerations.H>
#include <FL/Fl_Menu_Window.H>
#include <FL/Fl_Scrollbar.H>

#include <algorithm>
#include <cctype>

std::string plainLabel(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&' || c == '@') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

namespace {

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

// The opened list of a DropDown: a borderless window from the box's bottom edge down to 128
// pixels below the box's top, scrolling when the entries do not fit. It lives in the event
// loop like any window, so ticks go on while it is open.
class ListPopup : public Fl_Menu_Window {
 public:
  static constexpr int kReach = kDropDownListReach;  // from the box's top to the list's bottom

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

}  // namespace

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

void closeListPopup() {
  listPopup().close();
}
