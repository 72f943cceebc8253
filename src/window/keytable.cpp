#include "window/keytable.h"

#include "common/text.h"
#include "toolkit/toolkit.h"
#include "window/layout.h"

std::array<std::string, 255> vkNames;
std::vector<int> vkCodes;

namespace {

struct KeyName {
  int code;
  const char* name;
};

// The offered keys: the virtual-key constant's name less VK_, the character itself for
// digits and letters. Adding or removing one would shift the positions rule files store.
constexpr KeyName kKeyNames[] = {
    {1, "LBUTTON"},     {3, "CANCEL"},     {8, "BACK"},       {9, "TAB"},         {12, "CLEAR"},
    {13, "RETURN"},     {16, "SHIFT"},     {17, "CONTROL"},   {18, "MENU"},       {20, "CAPITAL"},
    {27, "ESCAPE"},     {32, "SPACE"},     {33, "PRIOR"},     {34, "NEXT"},       {35, "END"},
    {36, "HOME"},       {37, "LEFT"},      {38, "UP"},        {39, "RIGHT"},      {40, "DOWN"},
    {41, "SELECT"},     {43, "EXECUTE"},   {44, "SNAPSHOT"},  {47, "HELP"},       {48, "0"},
    {49, "1"},          {50, "2"},         {51, "3"},         {52, "4"},          {53, "5"},
    {54, "6"},          {55, "7"},         {56, "8"},         {57, "9"},          {65, "A"},
    {66, "B"},          {67, "C"},         {68, "D"},         {69, "E"},          {70, "F"},
    {71, "G"},          {72, "H"},         {73, "I"},         {74, "J"},          {75, "K"},
    {76, "L"},          {77, "M"},         {78, "N"},         {79, "O"},          {80, "P"},
    {81, "Q"},          {82, "R"},         {83, "S"},         {84, "T"},          {85, "U"},
    {86, "V"},          {87, "W"},         {88, "X"},         {89, "Y"},          {90, "Z"},
    {91, "LWIN"},       {92, "RWIN"},      {93, "APPS"},      {96, "NUMPAD0"},    {97, "NUMPAD1"},
    {98, "NUMPAD2"},    {99, "NUMPAD3"},   {100, "NUMPAD4"},  {101, "NUMPAD5"},   {102, "NUMPAD6"},
    {103, "NUMPAD7"},   {104, "NUMPAD8"},  {105, "NUMPAD9"},  {106, "MULTIPLY"},  {107, "ADD"},
    {108, "SEPARATOR"}, {109, "SUBTRACT"}, {110, "DECIMAL"},  {111, "DIVIDE"},    {160, "LSHIFT"},
    {161, "RSHIFT"},    {162, "LCONTROL"}, {163, "RCONTROL"}, {164, "LMENU"},     {165, "RMENU"},
    {246, "ATTN"},      {247, "CRSEL"},    {248, "EXSEL"},    {249, "EREOF"},     {250, "PLAY"},
    {251, "ZOOM"},      {252, "NONAME"},   {253, "PA1"},      {254, "OEM_CLEAR"},
};
static_assert(sizeof kKeyNames / sizeof kKeyNames[0] == 94, "the key selector has 94 entries");

}  // namespace

void fillVkNames() {
  vkNames.fill(std::string());
  for (const auto& key : kKeyNames) vkNames[static_cast<std::size_t>(key.code)] = key.name;
}

void buildKeyList() {
  vkCodes.clear();
  for (int code = 0; code < static_cast<int>(vkNames.size()); ++code) {
    const std::string& name = vkNames[static_cast<std::size_t>(code)];
    if (name.empty()) continue;
    listAdd(keyCombo, name + "(" + toText(code) + ")");
    vkCodes.push_back(code);
  }
}
