#pragma once

#include "sdk/lib/IoAlgorithm.h"
#include "sdk/lib/LibExport.h"

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {

class Mesh;

/// Reads a mesh file (the parameter "location"; Wavefront OBJ, see MeshIO) into one Mesh.
///
/// Status: 0 with the mesh; 1 when the location is no readable regular file or the file is
/// malformed (logged at level 4 naming the file; nothing is handed out).
class VELKARON_LIB_EXPORT MeshIoAlgorithm : public IoAlgorithm {
public:
  MeshIoAlgorithm();
  ~MeshIoAlgorithm() override;

  /// Compatible only with no data (a reader).
  static bool createCompatible(const DataList& data, Algorithm** out);

  std::vector<std::string> supportedFileExtensions() const override { return {"obj"}; }

  void compute() override;
  /// The mesh of the last compute (then forgotten); empty when there is none.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

private:
  std::unique_ptr<Mesh> m_read;
};

}  // namespace Velkaron
