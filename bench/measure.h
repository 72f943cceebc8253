#pragma once

// What the benchmarks and the soak measure with on Linux: one row's text, and
// a process's CPU time, memory and open files from /proc.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tick_stats.h"

inline std::string format(const char* fmt, double a, double b = 0, double c = 0, double d = 0) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, fmt, a, b, c, d);
  return buffer;
}

// CPU seconds (user + system, children included) and peak resident memory of a process.
struct Usage {
  double cpuSeconds = 0;
  long peakKb = 0;
};

// A field of /proc/PID/status in kB ("VmHWM:", "VmRSS:"); 0 when absent.
inline long statusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return 0;
}

inline long residentKb(pid_t pid) {
  return statusKb(pid, "VmRSS:");
}

inline int openFiles(pid_t pid) {
  std::error_code ec;
  int count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

// The time the host kept this virtual machine's processors from running when they had work
// (the "steal" of /proc/stat, all processors), in milliseconds; 0 on a machine of its own.
inline double stolenMs() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user, nice, system, idle, iowait, irq, softirq, steal = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return cpu == "cpu" ? 1000 * steal / static_cast<double>(sysconf(_SC_CLK_TCK)) : 0;
}

inline Usage usage(pid_t pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    std::string field;
    while (fields >> field) f.push_back(field);
    // Fields from the state on: utime is the 12th, stime 13th, cutime 14th, cstime 15th.
    if (f.size() > 14) {
      const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
      u.cpuSeconds =
          (std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14])) / ticks;
    }
  }
  u.peakKb = statusKb(pid, "VmHWM:");
  return u;
}
