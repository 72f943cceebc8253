#pragma once

#include <cstddef>

// The rule editor's handlers for the selector and the "New", "Mod" and "Del" buttons. The
// ones that act on the selected rule do nothing while no rule is selected.
void onRuleChosen();
void onNew();
void onMod();
void onDel();

// Removes rule s and its selector entry, then selects entry 0 when any is left. The
// controls keep showing what they showed.
void deleteRule(std::size_t s);
