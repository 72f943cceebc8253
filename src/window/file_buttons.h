#pragma once

// The "S" and "L" buttons: a file dialog, then the rule list and the three settings saved
// from or loaded into the window; cancelling does nothing.
void onSave();
void onLoad();
