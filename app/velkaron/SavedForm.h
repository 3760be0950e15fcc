#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velkaron {
class DataList;
class Mask;
}  // namespace Velkaron

namespace Velkaron::App {

/// What a data list looks like once saved in the type of a given output file: the file's
/// bytes, and the frame masks of its image sets, which no file type stores. An in-place run
/// compares the form before and after to tell whether the output would hold any change. It
/// keeps a 64-bit digest of the bytes, not the bytes: two forms of a large sweep would
/// otherwise sit in memory beside the sweep.
class SavedForm {
public:
  /// Saves `data` to a temporary file of the type of `outputPath` and reads it back.
  SavedForm(const DataList& data, const std::string& outputPath);

  bool sameFileAs(const SavedForm& other) const { return m_size == other.m_size && m_digest == other.m_digest; }
  bool sameMasksAs(const SavedForm& other) const { return m_masks == other.m_masks; }

private:
  std::uintmax_t m_size = 0;
  std::uint64_t m_digest = 0;
  std::vector<const Mask*> m_masks;
};

}  // namespace Velkaron::App
