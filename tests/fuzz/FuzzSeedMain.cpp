// The main of a fuzz target in the ordinary test build, where libFuzzer is not linked: it hands
// the target's entry point every seed it is given (files, or folders whose files are taken in
// name order), once each, as libFuzzer does when it replays a corpus. CTest runs each target so
// over tests/fuzz/corpus/<target> (tests/fuzz/CMakeLists.txt), so a target that no longer
// builds, starts or passes its seeds fails the test run. A finding ends the process as it would
// under libFuzzer (a trap, an exception leaving the entry point); a folder without seeds, a
// seed that cannot be read or an entry point that returns neither 0 nor -1 fails with exit 1.
//
// The targets keep their scratch files in the temporary folder; here that is a fresh folder
// (TMPDIR) removed again at the end, so a test run leaves nothing behind.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Defined by the targets that adjust libFuzzer's options; only called when present.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

/// The seed files named by the arguments that are no libFuzzer options ("-name=value").
std::vector<fs::path> seedFiles(int argc, char** argv) {
  std::vector<fs::path> seeds;
  for (int i = 1; i < argc; ++i) {
    const fs::path argument = argv[i];
    if (argv[i][0] == '-')
      continue;
    if (!fs::is_directory(argument)) {
      seeds.push_back(argument);
      continue;
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(argument))
      if (entry.is_regular_file())
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    seeds.insert(seeds.end(), files.begin(), files.end());
  }
  return seeds;
}

/// A fresh folder that the targets' scratch files go to, removed again on destruction.
class ScratchFolder {
public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "velkaron-fuzz-seeds-XXXXXX").string();
    if (::mkdtemp(pattern.data()))
      m_path = pattern;
    if (!m_path.empty())
      ::setenv("TMPDIR", m_path.c_str(), 1);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!m_path.empty())
      fs::remove_all(m_path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  bool valid() const { return !m_path.empty(); }

private:
  std::string m_path;
};

}  // namespace

int main(int argc, char** argv) {
  const ScratchFolder scratch;
  if (!scratch.valid()) {
    std::fprintf(stderr, "cannot create a temporary folder\n");
    return 1;
  }
  if (LLVMFuzzerInitialize)
    LLVMFuzzerInitialize(&argc, &argv);
  const std::vector<fs::path> seeds = seedFiles(argc, argv);
  if (seeds.empty()) {
    std::fprintf(stderr, "no seeds given\n");
    return 1;
  }
  for (const fs::path& seed : seeds) {
    std::ifstream in(seed, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "cannot read the seed %s\n", seed.c_str());
      return 1;
    }
    std::printf("%s (%zu bytes)\n", seed.c_str(), bytes.size());
    std::fflush(stdout);
    // A copy of exactly the seed's size, so that a read beyond the input is one beyond the block.
    const std::unique_ptr<uint8_t[]> input(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
    std::copy(bytes.begin(), bytes.end(), input.get());
    const int result = LLVMFuzzerTestOneInput(input.get(), bytes.size());
    if (result != 0 && result != -1) {
      std::fprintf(stderr, "the entry point returned %d for %s\n", result, seed.c_str());
      return 1;
    }
  }
  std::printf("%zu seeds passed\n", seeds.size());
  return 0;
}
