#pragma once

#include <string>

// The "S" and "L" buttons: a file dialog, then the rule list and the three settings saved
// from or loaded into the window; cancelling does nothing.
void onSave();
void onLoad();

// The rules and settings of path loaded into the window, as "L" loads a chosen file; a file
// that cannot be read shows "Could not load file" and changes nothing.
void loadRulesFrom(const std::string& path);
