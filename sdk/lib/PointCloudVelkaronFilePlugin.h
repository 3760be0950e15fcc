#pragma once

#include "sdk/lib/LibExport.h"
#include "sdk/lib/VelkaronFilePlugin.h"

namespace Velkaron {

/// Stores point clouds (PointCloud, and FrameBasedPointCloud as the plain cloud it is) as
/// blocks of type kPointCloudBlockType in the native file: version, name, pose, point count,
/// whether normals and colours follow, then the points, normals and colours as doubles
/// (docs/file-format.md).
class VELKARON_LIB_EXPORT PointCloudVelkaronFilePlugin : public VelkaronFilePlugin {
public:
  static constexpr unsigned int kPointCloudBlockType = 40;

  std::unique_ptr<Data> loadInstance(unsigned int type, unsigned int n) override;
  unsigned int saveType(const Data* d) override;
  int load(unsigned int type, Data* d, std::istream& in, Progress* progress) override;
  int save(Data* d, std::ostream& out, Progress* progress) override;
  using VelkaronFilePlugin::save;
};

}  // namespace Velkaron
