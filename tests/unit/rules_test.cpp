#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rules/keystring.h"

namespace {

RuleList namedList(std::vector<std::string> names) {
  RuleList list;
  for (auto& n : names) {
    auto rule = std::make_unique<KeyString>();
    rule->name = n;
    list.append(std::move(rule));
  }
  return list;
}

std::vector<std::string> namesAndIds(const RuleList& list) {
  std::vector<std::string> out;
  list.visit([&](const KeyString& r) { out.push_back(r.name + "#" + std::to_string(r.ID)); });
  return out;
}

TEST(KeyStringRecord, ConstructorLeavesEveryFieldAtItsDefault) {
  KeyString k;
  EXPECT_EQ(k.name, "");
  for (auto v : {k.ID, k.x, k.y, k.VKkey, k.mode, k.keyIndex, k.R, k.Rcheck, k.Rcheckmode, k.G,
                 k.Gcheck, k.Gcheckmode, k.B, k.Bcheck, k.Bcheckmode, k.keystatus, k.rgbChecksum})
    EXPECT_EQ(v, 0);
}

TEST(RuleList, AppendNumbersByPosition) {
  RuleList list = namedList({"a", "b", "c"});
  EXPECT_EQ(list.count(), 3u);
  EXPECT_EQ(namesAndIds(list), (std::vector<std::string>{"a#0", "b#1", "c#2"}));
}

TEST(RuleList, RemoveClosesUpAndLowersLaterIds) {
  RuleList first = namedList({"a", "b", "c"});
  first.remove(0);
  EXPECT_EQ(namesAndIds(first), (std::vector<std::string>{"b#0", "c#1"}));

  RuleList middle = namedList({"a", "b", "c"});
  middle.remove(1);
  EXPECT_EQ(namesAndIds(middle), (std::vector<std::string>{"a#0", "c#1"}));

  RuleList only = namedList({"a"});
  only.remove(0);
  EXPECT_TRUE(only.empty());
}

TEST(RuleList, RemoveLowersStoredIdsWhateverTheyAre) {
  // A rule file may store any IDs; removal lowers those after the position by one.
  RuleList list;
  for (int id : {7, 7, -2, 40}) {
    auto rule = std::make_unique<KeyString>();
    rule->ID = id;
    list.push(std::move(rule));
  }
  list.remove(1);
  std::vector<int> ids;
  list.visit([&](const KeyString& r) { ids.push_back(r.ID); });
  EXPECT_EQ(ids, (std::vector<int>{7, -3, 39}));
}

TEST(RuleList, ReplaceTakesTheWholeNewList) {
  RuleList list = namedList({"a", "b"});
  list.replace(namedList({"x"}));
  EXPECT_EQ(namesAndIds(list), (std::vector<std::string>{"x#0"}));
}

}  // namespace
