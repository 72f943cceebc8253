#pragma once

// The rule file: the count of rules, 17 lines per rule, then the strum box, the strum text
// and the run rate. Every line ends in CR LF; each character is one byte (the low 8 bits
// of its code). Reader and writer live side by side here and touch no window.

#include <cstddef>
#include <istream>
#include <optional>
#include <string>

#include "rulefile/files.h"
#include "rules/keystring.h"

struct RuleFileSettings {
  bool strumChecked = false;
  std::string strumText;  // UTF-8, verbatim
  std::string timerText;  // UTF-8, verbatim
};

struct RuleFileContents {
  RuleList rules;
  RuleFileSettings settings;
};

// A count line above this is refused as a damaged file rather than allocated: no real
// list comes near it, and a fuzzed or corrupt count must not exhaust memory.
constexpr std::size_t kMaxRuleFileRules = 100000;

// The exact bytes of the file for these rules and settings.
std::string ruleFileBytes(const RuleList& rules, const RuleFileSettings& settings);

// Writes the file as replaceFile (files.h) does: through a new file beside it that takes
// its place only once every byte is written; false on failure.
bool writeRuleFile(const std::string& pathUtf8, const RuleList& rules,
                   const RuleFileSettings& settings);

// Reads a whole file. Lines end at LF or NUL, CR bytes are dropped wherever they stand and
// lines past the end read as empty. Nothing is checked or recomputed. Empty when the
// count exceeds kMaxRuleFileRules or memory runs out.
std::optional<RuleFileContents> parseRuleFile(std::istream& in, const GiveUp& giveUp = {});

// Empty when the file cannot be opened, is no regular file (a FIFO, a device, a folder)
// or parseRuleFile refuses it, or when giveUp said so.
std::optional<RuleFileContents> readRuleFile(const std::string& pathUtf8,
                                             const GiveUp& giveUp = {});
