#pragma once

// The rule file's dialogs and messages. Data goes in and out as a path and the file's
// contents; the window code fills its controls from them.

#include <optional>
#include <string>

#include "rulefile/rulefile.h"

// The "S" and "L" dialogs ("Save As" and "Load item", one filter "Text Files", *.txt): the
// path chosen, or empty text when cancelled.
std::string askSavePath();
std::string askLoadPath();

// Writes the rules and settings to path; on failure shows "Could not save file" and the
// file on disk stays as it was.
void saveKeyStrings(const std::string& path, const RuleList& rules,
                    const RuleFileSettings& settings);
// Reads path; on failure shows "Could not load file" and gives nothing.
std::optional<RuleFileContents> loadKeyStrings(const std::string& path);
