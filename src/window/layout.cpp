#include "window/layout.h"

#include "desktop/desktop.h"

void buildMainWindow() {
  const ScreenSize screen = primaryScreenSize();
  // Centred on the primary monitor, wherever it stands among the others.
  createMainWindow("SERVER", screen.x + (screen.width - kClientWidth) / 2,
                   screen.y + (screen.height - kClientHeight) / 2, kClientWidth, kClientHeight);
  addWindowButtons(mainWindowHandle(), WindowButtons::kMinimize);
  refreshFrame();
  for (const ControlRow& row : kLayout) {
    *row.name = createControl(row.kind, row.x, row.y, row.w, row.h, row.text);
    for (const char* item : row.items) listAdd(*row.name, item);
  }
  showStopped();
}

void showStopped() {
  setColour(statusPanel, 255, 0, 0);
}
void showRunning() {
  setColour(statusPanel, 0, 255, 0);
}
