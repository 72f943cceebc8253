#pragma once

#include <array>
#include <string>
#include <vector>

// Key names by Windows virtual-key code 0 to 254; empty text for codes not offered.
extern std::array<std::string, 255> vkNames;
// The virtual-key code of each key selector entry, in selector order.
extern std::vector<int> vkCodes;

// Fills vkNames from the key table. Run once at start-up.
void fillVkNames();
// Adds one keyCombo entry "NAME(code)" per named key in ascending code order, unselected,
// and records its code in vkCodes. Rule files store positions in this list, so its
// content and order never change.
void buildKeyList();
