#pragma once

// Rule files written for the benchmarks and the soak, in the program's own format: the
// count, 17 lines per rule (its name, then ID, x, y, key, mode, the key's place in the
// selector and the three colour tests with their checksum), then the strum state, the strum
// text and the run rate; CR LF after every line.
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

struct RuleLines {
  int x, y, vk, mode, keyIndex;
  int r, rCheck, g, gCheck, b, bCheck, checksum;
};

enum RuleMode { kModeTap = 0, kModeDown = 1, kModeUp = 2 };

// The key selector's entry of a letter: "A(65)" is entry 34.
inline int letterIndex(char letter) {
  return 34 + (letter - 'A');
}

inline void writeRuleFile(const std::filesystem::path& path, const std::vector<RuleLines>& rules,
                          int hz) {
  std::ofstream out(path, std::ios::binary);
  out << rules.size() << "\r\n";
  int id = 0;
  for (const RuleLines& r : rules) {
    out << "KeyString_" << id + 1 << "\r\n";
    for (int v : {id, r.x, r.y, r.vk, r.mode, r.keyIndex, r.r, r.rCheck, 0, r.g, r.gCheck, 0, r.b,
                  r.bCheck, 0, r.checksum})
      out << v << "\r\n";
    ++id;
  }
  out << "0\r\n\r\n" << hz << "\r\n";
}

// A rule for the colour 0x112233 exactly at (x, y), in this mode, with this letter's key.
inline RuleLines probeRule(int x, int y, int mode, char key) {
  return {x, y, key, mode, letterIndex(key), 0x11, 1, 0x22, 1, 0x33, 1, 3};
}

// An "Up" rule with no test: it holds on every pass and sends its key's release, so the
// ticks never pause.
inline RuleLines busyUpRule(char key) {
  return {10, 10, key, kModeUp, letterIndex(key), 0, 0, 0, 0, 0, 0, 0};
}

// Rules spread over the screen left of x = 1400, looking for a red of 1, which nothing shows.
inline std::vector<RuleLines> spreadRules(int count, std::mt19937& rng) {
  std::vector<RuleLines> rules;
  for (int i = 0; i < count; ++i)
    rules.push_back({static_cast<int>(rng() % 1400), static_cast<int>(rng() % 1080), 'Q', kModeTap,
                     letterIndex('Q'), 1, 1, 0, 0, 0, 0, 1});
  return rules;
}
