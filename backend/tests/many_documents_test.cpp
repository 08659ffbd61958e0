// Thousands of open documents: an open document holds no file descriptor,
// so the usual soft limit of 1,024 descriptors does not cap how many files
// can be open at once, and every mapping stays guarded.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "backend/protocol/json_out.hpp"
#include "backend/documents/state.hpp"
#include "cmd_host.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using backend_test::TempDir;

namespace {

std::string open_args(const fs::path& p) {
  std::string s = "{\"path\":";
  tjson::append_json_string(s, p.string());
  s.push_back('}');
  return s;
}

// Opens `count` files with at most 1,024 descriptors, truncates the last one
// and reads it again; exits 0 when everything answered as it should, else
// prints what failed and exits 1.
[[noreturn]] void open_many_with_the_usual_limit(const fs::path& dir, int count) {
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 1024;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::exit(2);
  backend::AppState state;
  backend_test::RecordingApp app;
  const std::string text = "[\"" + std::string(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) * 2, 'a') + "\"]";
  for (int i = 0; i < count; ++i) {
    fs::path p = dir / (std::to_string(i) + ".json");
    std::ofstream(p, std::ios::binary) << text;
    auto r = backend_test::run_command(state, app, "open_document", open_args(p));
    if (!r.ok) {
      std::fprintf(stderr, "open %d: %s\n", i, r.text.c_str());
      std::exit(1);
    }
  }
  // The last one opened shrinks on disk: reading it gives zeros, not SIGBUS.
  std::string last = std::to_string(count - 1);
  if (truncate((dir / (last + ".json")).c_str(), 2) != 0) std::exit(2);
  {
    auto docs = state.documents.lock();
    std::string_view mapped = (*docs).at(static_cast<std::uint32_t>(count - 1)).text();
    if (mapped.size() != text.size() || mapped.substr(2).find_first_not_of('\0') != std::string_view::npos) {
      std::fprintf(stderr, "the truncated file does not read as zeros past its new end\n");
      std::exit(1);
    }
  }
  std::exit(0);
}

} // namespace

TEST(ManyDocumentsDeathTest, FiveThousandOpenDocumentsUnderTheUsualDescriptorLimit) {
  TempDir tmp;
  EXPECT_EXIT(open_many_with_the_usual_limit(tmp.path(), 5000), ::testing::ExitedWithCode(0), "");
}
