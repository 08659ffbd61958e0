#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_entry() {
  const char* src = std::getenv("TESSARY_SOURCE_DIR");
  if (src == nullptr) return {};
  std::ifstream in(std::string(src) + "/app/data/com.orvane.tessary.desktop");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

// The program reads no command line, so its desktop entry must not offer it
// as a handler of files: "Open with" would start an empty window.
TEST(DesktopEntry, ClaimsNoFileTypesAndTakesNoArguments) {
  std::string entry = read_entry();
  ASSERT_FALSE(entry.empty()) << "desktop entry not found (TESSARY_SOURCE_DIR unset?)";
  std::istringstream lines(entry);
  bool has_exec = false;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("MimeType=", 0), 0u) << line;
    if (line.rfind("Exec=", 0) == 0) {
      has_exec = true;
      EXPECT_EQ(line.find('%'), std::string::npos) << "field code in " << line;
    }
  }
  EXPECT_TRUE(has_exec);
}
