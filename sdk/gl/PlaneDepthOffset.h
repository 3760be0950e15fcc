#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/ViewState.h"

#include <Eigen/Core>

namespace Velkaron::GL {

/// Depth offset for lines and points lying in a plane: glPolygonOffset moves only polygons,
/// so lines drawn on a polygon that is pulled towards the camera would lose against it. The
/// returned view state has the camera of `view` with its projection moved so that whatever
/// lies in the plane of `planePose` (through its origin, spanned by its first two columns)
/// ends up as near as glPolygonOffset(-factor, -units) puts a polygon of that plane (for a
/// 24-bit depth buffer). The pull is limited to a thousandth of the depth range, which
/// planes seen almost edge-on would exceed; planes whose origin lies behind the camera are
/// not pulled.
VELKARON_GL_EXPORT ViewState pulledTowardsCamera(const ViewState& view, const Eigen::Matrix4d& planePose,
                                                 double factor, double units);

}  // namespace Velkaron::GL
