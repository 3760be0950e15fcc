/*
 * Splits a property file into the calibrations its store can take and the remainder, so that
 * changed calibrations can be written back beside content the store does not read. The constructor
 * loads the root, has the store read it, vets the result block by block and strips the taken
 * blocks from m_kept. write() then joins a copy of that remainder with the given store's blocks.
 */
#include "us/calibration/CalibrationFile.h"

#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace Velkaron::US {

namespace {
using Reading = SweepCalibrationData::BlockReading;

bool emptyOrMissing(const std::string& path) {
  // The error is tested before the size, because file_size gives no usable size when it fails.
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error || size == 0;
}
}  // namespace

CalibrationFile::CalibrationFile(std::string path) : m_path(std::move(path)), m_kept(std::make_unique<Properties>()) {
  if (emptyOrMissing(m_path))
    return;
  try {
    m_kept = PropertiesXml::loadFile(m_path);
  } catch (const std::runtime_error& e) {
    throw NotACalibrationFile(e.what());
  }
  std::vector<SweepCalibrationData::BlockRead> blocks;
  try {
    blocks = m_store.read(*m_kept);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("'" + m_path + "': " + e.what() + "; the file is left as it was");
  }
  bool holdsCalibrationBlocks = false;
  // Blocks are gathered here and removed after the loop: removing one earlier would shift the
  // sub-properties against the indices of `blocks`.
  std::vector<const Properties*> taken;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Properties* block = m_kept->allSubProperties()[i].get();
    holdsCalibrationBlocks = holdsCalibrationBlocks || blocks[i].reading != Reading::NotCalibration;
    if (blocks[i].reading == Reading::Refused)
      throw std::runtime_error("'" + m_path + "' holds a calibration for \"" + blocks[i].key.string() +
                               "\" that is not a valid rigid transformation (block " + std::to_string(i + 1) +
                               "); the file is left as it was");
    if (blocks[i].reading == Reading::Stored)
      taken.push_back(block);
  }
  if (!holdsCalibrationBlocks && !m_kept->empty())
    throw NotACalibrationFile("'" + m_path +
                              "' holds no \"Calibration\" block but other settings; the file is left as it was");
  for (const Properties* block : taken)
    m_kept->removeSubProperties(block);
}

CalibrationFile::~CalibrationFile() = default;

void CalibrationFile::write(const SweepCalibrationData& store) const {
  // Adding the blocks to a copy keeps m_kept free of calibrations, so a second write does not add
  // to the first one's blocks.
  Properties root = *m_kept;
  store.configuration(&root);
  PropertiesXml::saveFile(root, m_path);
}

}  // namespace Velkaron::US
