// Feeds arbitrary bytes, as the journal of a run that was killed (".velkaron-journal-4242-0"), to
// the next program's look at its folder (WriteJournal), beside the files such a run leaves: a
// pair, its kept earlier content and a temporary. "@name" in the input stands for the device and
// inode of that file as made for this input, so that seeds reach the put-back as well as the
// journal of a copied folder. The look may put files back, warn, refuse
// (std::runtime_error) or leave the files in doubt; a crash, another exception, a sanitizer
// report, or a journal the parser refuses that still has any file touched is a finding.
#include "sdk/core/write/InputFile.h"
#include "sdk/core/Log.h"
#include "sdk/core/write/WriteJournal.h"
#include "sdk/core/write/WriteJournalRecord.h"

#include "tests/fuzz/FuzzScratchFolder.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

using namespace Velkaron;

namespace {

/// What the scratch folder holds before each input: the files a killed run of process 4242 leaves.
const std::map<std::string, std::string>& filesOfTheRun() {
  static const std::map<std::string, std::string> files = {{"a.csv", "new a"},
                                                           {"b.csv", "earlier b"},
                                                           {"a.csv.tmp-4242-old0", "earlier a"},
                                                           {"b.csv.tmp-4242-1", "new b"}};
  return files;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

/// `text` with each "@name" of a file of the run replaced by its device and inode.
std::string withIdentities(std::string text, const std::filesystem::path& folder) {
  for (const auto& [name, content] : filesOfTheRun()) {
    struct stat st {};
    if (::stat((folder / name).c_str(), &st) != 0)
      continue;
    const std::string token = "@" + name;
    const std::string identity = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
    for (size_t at; (at = text.find(token)) != std::string::npos;)
      text.replace(at, token.size(), identity);
  }
  return text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Log::setConsoleEnabled(false);
  const std::filesystem::path folder = Fuzz::fuzzScratchFolder() / "journal";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  for (const auto& [name, content] : filesOfTheRun())
    writeFile((folder / name).string(), content);
  const std::string text = withIdentities(std::string(reinterpret_cast<const char*>(data), size), folder);
  writeFile((folder / ".velkaron-journal-4242-0").string(), text);

  const bool parsed = WriteJournalRecord::parse(text).has_value();
  try {
    WriteJournal::recoverFolder(folder.string(), WriteJournal::Purpose::Reading);
    for (const auto& [name, content] : filesOfTheRun())
      WriteJournal::doubtAbout((folder / name).string());
    const InputFile::SetHold hold = InputFile::holdSet((folder / "a.csv").string());
  } catch (const std::runtime_error&) {
    // a set it cannot put back, or refuses to read: said, not a finding
  }
  if (!parsed)
    for (const auto& [name, content] : filesOfTheRun())
      if (readFile((folder / name).string()) != content)
        __builtin_trap();
  return 0;
}
