#pragma once

#include <string>

// Writes the rule list and the three settings to path; on failure shows
// "Could not save file" and the file on disk stays as it was.
void saveKeyStrings(const std::string& path);
// Replaces the rule list and the three settings from path; on failure shows
// "Could not load file" and nothing changes.
void loadKeyStrings(const std::string& path);

// The "S" and "L" buttons: a file dialog, then save or load; cancelling does nothing.
void onSave();
void onLoad();
