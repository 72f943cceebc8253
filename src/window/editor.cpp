#include "rules/keystring.h"

// The editor's operations move a rule between the list and the main window's controls.
// They stay inert until the window exists.
void KeyString::modify() {}
void KeyString::set() {}
void KeyString::createnew() {}
