/*
 * Reads a whole model file into one buffer sized by what requireRegular reports under the maxBytes
 * limit; a read that delivers fewer bytes than that throws.
 */
#include "sdk/ml/ModelFile.h"

#include "sdk/core/write/InputFile.h"

#include <fstream>
#include <stdexcept>

namespace Velkaron::ML {

ByteBuffer ModelFile::read(const std::string& path) {
  const uint64_t size = InputFile::requireRegular(path, maxBytes);
  ByteBuffer bytes(static_cast<size_t>(size));
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    throw std::runtime_error("the file could not be read");
  return bytes;
}

}  // namespace Velkaron::ML
