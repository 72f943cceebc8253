#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Decimal text of n: a leading "-" when negative, no padding, "0" for zero.
std::string toText(std::int32_t n);

// Text to a signed 32-bit integer; never fails. Leading white space, one optional sign,
// then "$" for hexadecimal, "%" for binary or decimal digits up to the first non-digit.
// Values wrap in 32-bit two's complement; text without a leading digit gives 0.
std::int32_t toInt(std::string_view text);
