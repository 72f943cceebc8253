/*
 * Converts a rule list and its settings to the bytes of a rule file and back. Both directions walk
 * kStoredNumbers, so the order of the numbers is set in one place, and changing it makes existing
 * files read wrongly. Text is UTF-8 in memory and one byte per character on disk: appendFileText
 * narrows it and LineReader widens it. Saving builds all the bytes before replaceFile is called,
 * and loading takes in the whole file before parsing it; failure comes back as false or an empty
 * optional.
 */
#include "rulefile/rulefile.h"

#include <new>
#include <sstream>

#include "common/text.h"
#include "rulefile/files.h"

namespace {

// The 16 numbers stored after each rule's name, in file order.
constexpr std::int32_t KeyString::*kStoredNumbers[] = {
    &KeyString::ID,         &KeyString::x,        &KeyString::y,          &KeyString::VKkey,
    &KeyString::mode,       &KeyString::keyIndex, &KeyString::R,          &KeyString::Rcheck,
    &KeyString::Rcheckmode, &KeyString::G,        &KeyString::Gcheck,     &KeyString::Gcheckmode,
    &KeyString::B,          &KeyString::Bcheck,   &KeyString::Bcheckmode, &KeyString::rgbChecksum,
};

// UTF-8 text to one byte per character, keeping the low 8 bits of each code point. A byte
// that does not start a well-formed sequence stands for itself.
void appendFileText(std::string& out, const std::string& utf8) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char lead = s[i];
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    // The length is tested before any following byte is read, so a sequence cut off by the end of
    // the text counts as malformed.
    bool wellFormed = length > 0 && i + length <= n;
    for (std::size_t k = 1; wellFormed && k < length; ++k) wellFormed = (s[i + k] >> 6) == 0x2;
    if (!wellFormed) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // The mask strips the length bits from the lead byte: for C3 A9 it is 0x1F, leaving 3, and the
    // next byte's six bits make 3 << 6 | 0x29 = 0xE9.
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) code = code << 6 | (s[i + k] & 0x3F);
    out.push_back(static_cast<char>(code & 0xFF));
    i += length;
  }
}

void appendLine(std::string& out, const std::string& utf8) {
  appendFileText(out, utf8);
  out += "\r\n";
}

void appendLine(std::string& out, std::int32_t n) {
  appendLine(out, toText(n));
}

// Hands out the file's lines as UTF-8 text, one byte being one character.
class LineReader {
 public:
  explicit LineReader(std::streambuf* in) : in_(in) {}

  std::string next() {
    std::string line;
    if (in_ == nullptr) return line;
    for (;;) {
      const int c = in_->sbumpc();
      if (c == std::char_traits<char>::eof()) {
        in_ = nullptr;  // everything past the end reads as empty lines
        break;
      }
      if (c == '\n' || c == '\0') break;
      if (c == '\r') continue;
      if (c < 0x80) {
        line.push_back(static_cast<char>(c));
      } else {
        // The reverse of appendFileText for one byte: 0xE9 becomes C3 A9. sbumpc gives bytes as 0
        // to 255, so c is not negative here.
        line.push_back(static_cast<char>(0xC0 | c >> 6));
        line.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return line;
  }

 private:
  std::streambuf* in_;
};

}  // namespace

std::string ruleFileBytes(const RuleList& rules, const RuleFileSettings& settings) {
  std::string out;
  appendLine(out, static_cast<std::int32_t>(rules.count()));
  rules.visit([&](const KeyString& rule) {
    appendLine(out, rule.name);
    for (auto field : kStoredNumbers) appendLine(out, rule.*field);
  });
  appendLine(out, settings.strumChecked ? "1" : "0");
  appendLine(out, settings.strumText);
  appendLine(out, settings.timerText);
  return out;
}

bool writeRuleFile(const std::string& pathUtf8, const RuleList& rules,
                   const RuleFileSettings& settings) {
  std::string bytes;
  try {
    bytes = ruleFileBytes(rules, settings);
  } catch (const std::bad_alloc&) {
    // Running out of memory returns before replaceFile is reached, so an existing file stays as it
    // was.
    return false;
  }
  return replaceFile(pathUtf8, bytes);
}

std::optional<RuleFileContents> parseRuleFile(std::istream& in, const GiveUp& giveUp) {
  try {
    LineReader lines(in.rdbuf());
    const std::int32_t count = toInt(lines.next());
    if (count > 0 && static_cast<std::size_t>(count) > kMaxRuleFileRules) return std::nullopt;

    RuleFileContents contents;
    // A negative count is not refused but gives no rules; testing the sign first keeps the cast
    // from turning it into a huge size.
    const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
    if (!contents.rules.reserve(n)) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
      if (giveUp && giveUp()) return std::nullopt;
      auto rule = std::make_unique<KeyString>();
      rule->name = lines.next();
      for (auto field : kStoredNumbers) rule.get()->*field = toInt(lines.next());
      // push keeps the ID just read, where append would overwrite it with the position.
      contents.rules.push(std::move(rule));
    }
    contents.settings.strumChecked = toInt(lines.next()) != 0;
    contents.settings.strumText = lines.next();
    contents.settings.timerText = lines.next();
    return contents;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<RuleFileContents> readRuleFile(const std::string& pathUtf8, const GiveUp& giveUp) {
  std::optional<std::string> bytes = readRegularFile(pathUtf8, giveUp);
  if (!bytes) return std::nullopt;
  // parseRuleFile catches its own allocation failures; this try also covers building the stream.
  try {
    std::istringstream in(std::move(*bytes));
    return parseRuleFile(in, giveUp);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}
