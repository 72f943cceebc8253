// Feeds arbitrary bytes to the rule file reader; whatever it accepts must write back and
// read again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "rulefile/rulefile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto read = parseRuleFile(in);
  if (!read) return 0;
  const std::string bytes = ruleFileBytes(read->rules, read->settings);
  std::istringstream again(bytes);
  auto reread = parseRuleFile(again);
  if (!reread || ruleFileBytes(reread->rules, reread->settings) != bytes) std::abort();
  return 0;
}
