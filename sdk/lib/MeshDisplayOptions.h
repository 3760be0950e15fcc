#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/DataComponent.h"
#include "sdk/lib/LibExport.h"

namespace Velkaron {

/// How views shade a mesh: "useFaceNormals" lights each triangle by its face normal (flat
/// shading, the normals the mesh computed) rather than by normals interpolated over vertices.
class VELKARON_LIB_EXPORT MeshDisplayOptions : public DataComponent {
public:
  MeshDisplayOptions();
  MeshDisplayOptions(const MeshDisplayOptions& other);
  ~MeshDisplayOptions() override;

  /// "MeshDisplayOptions".
  std::string id() const override;
  std::unique_ptr<DataComponent> clone() const override;

  Parameter<bool> useFaceNormals{"useFaceNormals", false, this};
};

}  // namespace Velkaron
