#include "app/velkaron/SavedForm.h"

#include "app/datafiles/DataFiles.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/TemporaryFolder.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace Velkaron::App {

namespace {

/// A MetaImage header names its data file, which a single ".mha" holds inline: the same
/// content in one file.
std::string snapshotExtension(const std::string& outputPath) {
  const std::string extension = AsciiText::lower(std::filesystem::path(outputPath).extension().string());
  return extension == ".mhd" ? ".mha" : extension;
}

/// What a message about `file` says after naming it ("... 'FILE': writing failed (No space left
/// on device)" gives "writing failed (...)"): the copy is this program's own business, the
/// user's file and the reason are theirs.
std::string reasonBeyond(const std::string& message, const std::string& file) {
  const std::string named = "'" + file + "': ";
  const size_t at = message.find(named);
  return at == std::string::npos ? message : message.substr(at + named.size());
}

/// FNV-1a over the file, read in blocks.
std::uint64_t digestOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::uint64_t digest = 14695981039346656037ull;
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i)
      digest = (digest ^ static_cast<unsigned char>(block[static_cast<std::size_t>(i)])) * 1099511628211ull;
  }
  return digest;
}

}  // namespace

SavedForm::SavedForm(const DataList& data, const std::string& outputPath) {
  const TemporaryFolder folder("velkaron-saved-");
  const std::filesystem::path file = folder.path() / ("snapshot" + snapshotExtension(outputPath));
  try {
    saveDataFile(data, file.string());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("cannot write '{}': saving the inputs to a temporary file, which tells "
                                         "whether the run changes them, failed: {}",
                                         outputPath, reasonBeyond(e.what(), file.string())));
  }
  m_size = std::filesystem::file_size(file);
  m_digest = digestOf(file);
  for (const SharedImageSet* set : data.getAll<SharedImageSet>())
    for (int i = 0; i < set->size(); ++i)
      m_masks.push_back(set->mask(i));
}

}  // namespace Velkaron::App
