// One libFuzzer entry point; the build compiles it once per target with FUZZ_CHECK naming the
// property check of fuzz/properties.hpp that the target runs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string problem = fuzzcheck::FUZZ_CHECK(input);
  if (!problem.empty()) {
    std::fprintf(stderr, "property failed: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
