// Replays the fuzz seed corpora and every kept fuzz finding through the same property checks the
// libFuzzer targets run, so a fixed fault stays fixed in the normal test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../../../fuzz/properties.hpp"

namespace {

struct Target {
  const char* name;
  std::string (*check)(std::string_view);
};

constexpr Target k_targets[] = {
    {"cli", &fuzzcheck::check_cli},
    {"text", &fuzzcheck::check_text},
    {"replies", &fuzzcheck::check_replies},
    {"page", &fuzzcheck::check_page},
    {"check_response", &fuzzcheck::check_response_secrets},
    {"joplin_replies", &fuzzcheck::check_joplin_replies},
};

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(FuzzRegression, EverySeedAndKeptFindingHoldsItsProperties) {
  const std::filesystem::path fuzz_dir = std::filesystem::path(TOLVAN_WEB_SOURCE_DIR) / "fuzz";
  int replayed = 0;
  for (const Target& t : k_targets) {
    for (const char* set : {"corpus", "regressions"}) {
      const std::filesystem::path dir = fuzz_dir / set / t.name;
      if (!std::filesystem::is_directory(dir)) {
        continue;
      }
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(t.check(read_all(entry.path())), "");
        ++replayed;
      }
    }
  }
  EXPECT_GT(replayed, 0) << "no seeds found under " << fuzz_dir;
}
