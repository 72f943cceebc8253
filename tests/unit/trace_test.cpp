#include "common/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

void setVariable(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

// With PIXELPRESS_TRACE naming a file, the records land in it as a ring another process can
// read: the header counts them, each is complete (its seq set), in order.
TEST(Trace, RecordsLandInTheFileTheEnvironmentNames) {
  trace(TraceKind::Tick, 1);  // off: nothing happens
  ASSERT_EQ(traceRing, nullptr);
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / "pixelpress-trace-test";
  setVariable("PIXELPRESS_TRACE", file.string());
  openTrace();
  ASSERT_NE(traceRing, nullptr);
  trace(TraceKind::Pause);
  trace(TraceKind::Key, 66, 1);
  trace(TraceKind::Read, 100, 1);

  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), sizeof(TraceHeader) + kTraceCapacity * sizeof(TraceRecord));
  const auto* header = reinterpret_cast<const TraceHeader*>(bytes.data());
  EXPECT_EQ(header->magic, kTraceMagic);
  EXPECT_EQ(header->next.load(), 3u);
  const auto* records = reinterpret_cast<const TraceRecord*>(bytes.data() + sizeof(TraceHeader));
  EXPECT_EQ(records[1].kind, static_cast<std::uint32_t>(TraceKind::Key));
  EXPECT_EQ(records[1].a, 66);
  EXPECT_EQ(records[1].b, 1);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(records[i].seq, i + 1);
  EXPECT_LE(records[0].ns, records[2].ns);
  EXPECT_EQ(records[3].seq, 0u);
  std::error_code ignored;  // Windows keeps a mapped file
  std::filesystem::remove(file, ignored);
}

}  // namespace
