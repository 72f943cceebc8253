#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct ToIntCase {
  std::string text;
  std::int32_t expected;
};

TEST(ToInt, FollowsEveryRuleOfItsDefinition) {
  const ToIntCase cases[] = {
      // The documented examples.
      {"12x", 12},
      {" 7", 7},
      {"-3", -3},
      {"abc", 0},
      {"$1F", 31},
      {"%101", 5},
      {"1.9", 1},
      {"0x1F", 0},
      {"4294967295", -1},
      // Nothing to read.
      {"", 0},
      {" \t\n\v\f\r", 0},
      {"+", 0},
      {"-", 0},
      {"$", 0},
      {"%", 0},
      {"-$", 0},
      // Every white-space character is skipped, and only those.
      {"\t\n\v\f\r 42", 42},
      {"\xA0"
       "5",
       0},
      {"_5", 0},
      // One sign, with nothing between it and the digits.
      {"+8", 8},
      {"- 8", 0},
      {"+-8", 0},
      {"--8", 0},
      {" -8", -8},
      // Bases: hex takes either case, binary stops at 2, decimal at the first non-digit.
      {"$ff", 255},
      {"$Ab", 171},
      {"$1g", 1},
      {"-$10", -16},
      {"%1012", 5},
      {"%2", 0},
      {"$7FFFFFFF", 2147483647},
      {"$80000000", INT32_MIN},
      {"$FFFFFFFF", -1},
      {"12 34", 12},
      {"007", 7},
      {"1e5", 1},
      // 32-bit two's-complement wrap, no overflow checks.
      {"2147483647", 2147483647},
      {"2147483648", INT32_MIN},
      {"-2147483648", INT32_MIN},
      {"4294967296", 0},
      {"4294967297", 1},
      {"-4294967297", -1},
      {"$100000001", 1},
      {"99999999999", 1215752191},
  };
  for (const auto& c : cases) EXPECT_EQ(toInt(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ToInt, StopsAtAnEmbeddedNul) {
  EXPECT_EQ(toInt(std::string("12\0"
                              "34",
                              5)),
            12);
}

TEST(ToText, PlainDecimal) {
  EXPECT_EQ(toText(0), "0");
  EXPECT_EQ(toText(7), "7");
  EXPECT_EQ(toText(-3), "-3");
  EXPECT_EQ(toText(INT32_MAX), "2147483647");
  EXPECT_EQ(toText(INT32_MIN), "-2147483648");
  for (std::int32_t n : {0, 1, -1, 321, -65536, INT32_MAX, INT32_MIN})
    EXPECT_EQ(toInt(toText(n)), n);
}

}  // namespace
