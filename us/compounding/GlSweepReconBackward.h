#pragma once

#include "sdk/core/AlignedBox.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/lib/TemporaryDataComponent.h"
#include "us/compounding/GlSweepReconstruction.h"
#include "us/UsExport.h"

#include <array>
#include <memory>
#include <vector>

namespace Velkaron {
class Selection;
namespace GL {
class ShaderStorageBuffer;
}
}  // namespace Velkaron

namespace Velkaron::US {

class UltrasoundSweep;

/// The GPU data of backward reconstruction, kept on the sweep (OpenGL 4.3):
/// - all frames as the layers of one 2D texture array; the frames' own GL images become
///   views of these layers, so each frame's pixels exist once on the GPU;
/// - storage buffer "_frameInfoData": one FrameInfo per frame;
/// - a binary space partition of the frames of depth 2 (seven nodes, four leaves), flattened
///   into "_partitionInfoData" (one plane per node, breadth first: the children of node k are
///   2k + 1 in front and 2k + 2 behind) and "_indexData" (eight end positions, then the eight
///   leaf lists: list 2m the frames in front of leaf m, 2m + 1 those behind it), so that a
///   pixel looks only at the frames of the lists its position can reach;
/// - the box of all frame corners and the mean distance between neighbouring frame centres,
///   from which the default frame thickness follows.
///
/// Pixels are uploaded once; selection or pose changes (update()) rebuild only the records,
/// the box, the partition and the small buffers. The frame count is fixed at construction.
/// GL thread only.
class VELKARON_US_EXPORT GlSweepReconBackward : public TemporaryDataComponent {
public:
  using FourCorners = GlSweepReconstruction::FourCorners;

  /// One frame as the shader reads it: sixteen 32-bit floats.
  struct FrameInfo {
    std::array<float, 3> origin{};  ///< corner 0, world mm
    float selected = 0.0f;          ///< 1 when the frame is selected
    std::array<float, 3> xAxis{};   ///< corner 1 - corner 0
    float one1 = 1.0f;
    std::array<float, 3> yAxis{};   ///< corner 3 - corner 0
    float one2 = 1.0f;
    std::array<float, 3> normal{};  ///< unit normal of xAxis x yAxis (zero for a degenerate frame)
    float offset = 0.0f;            ///< -(normal . origin)
  };
  static_assert(sizeof(FrameInfo) == 64);

  /// A node of the partition: the plane n . p + d = 0 and the frames on either side.
  struct Partition {
    std::array<float, 4> plane{};  ///< (nx, ny, nz, d)
    /// Frames with a corner strictly in front (n . corner + d > 0).
    std::vector<int> frontFrames;
    /// Frames with a corner on or behind the plane. A frame that straddles is in both.
    std::vector<int> backFrames;
    std::unique_ptr<Partition> front;  ///< partition of frontFrames; null in a leaf
    std::unique_ptr<Partition> back;   ///< partition of backFrames; null in a leaf
  };

  /// Records the frame count and builds everything (update()). Needs a current context.
  GlSweepReconBackward(const UltrasoundSweep& sweep, const Selection& selection, const std::vector<FourCorners>& corners);
  /// Releases the partition, the buffers and the array's own name (the frames' views keep
  /// the layers alive).
  ~GlSweepReconBackward() override;

  /// Rebuilds the frame records, box, mean spacing, partition and buffers from `corners`
  /// and `selection`; uploads the frames first when that has not been done. Refused with an
  /// error when the frame count changed since construction.
  void update(const UltrasoundSweep& sweep, const Selection& selection, const std::vector<FourCorners>& corners);
  /// Uploads the frames into the texture array and makes the three buffers, unless both
  /// already exist. Logs an error and leaves no array when the sweep has more frames than an
  /// array may have layers; throws std::runtime_error when GL reports an error.
  void create(const UltrasoundSweep& sweep, const std::vector<FourCorners>& corners);
  /// A partition of `frames` with depth levels of children below the root (depth 2: seven
  /// nodes). Planes are never NaN: a node without frames has the plane (0, 0, 0, 0).
  std::unique_ptr<Partition> createPartition(int depth, const std::vector<FrameInfo>& infos,
                                             const std::vector<FourCorners>& corners, const std::vector<int>& frames) const;
  /// A full tree of that depth with zero planes whose leaves list `frames` on both sides.
  std::unique_ptr<Partition> createEmptyPartition(int depth, const std::vector<int>& frames) const;
  /// Releases the frame buffer and the texture array, so the next update() uploads again.
  void clear();

  /// The record of a frame from its corners.
  static FrameInfo frameInfo(const FourCorners& corners, bool selected);
  /// The mean distance between the centres of neighbouring frames (every frame, selected or
  /// not); the default frame thickness is 1.75 times this.
  static double meanFrameSpacing(const std::vector<FourCorners>& corners);

  GLuint textureArray() const { return m_textureArray; }
  const GL::ShaderStorageBuffer* frameBuffer() const { return m_frameBuffer.get(); }
  const GL::ShaderStorageBuffer* partitionBuffer() const { return m_partitionBuffer.get(); }
  const GL::ShaderStorageBuffer* indexBuffer() const { return m_indexBuffer.get(); }
  const Geometry::AlignedBox& boundingBox() const { return m_boundingBox; }
  double meanFrameSpacing() const { return m_meanFrameSpacing; }
  int frameCount() const { return m_frameCount; }
  const Partition* partition() const { return m_partition.get(); }
  bool needsUpdate() const { return m_needsUpdate; }
  void setNeedsUpdate(bool needsUpdate) { m_needsUpdate = needsUpdate; }

private:
  /// Splits the frames by the plane into the node's two lists.
  static void split(Partition& node, const std::vector<FourCorners>& corners, const std::vector<int>& frames);

  GLuint m_textureArray = 0;
  std::unique_ptr<GL::ShaderStorageBuffer> m_frameBuffer;
  std::unique_ptr<GL::ShaderStorageBuffer> m_partitionBuffer;
  std::unique_ptr<GL::ShaderStorageBuffer> m_indexBuffer;
  Geometry::AlignedBox m_boundingBox;
  double m_meanFrameSpacing = 0.0;
  int m_frameCount = 0;
  bool m_needsUpdate = true;
  std::unique_ptr<Partition> m_partition;
};

}  // namespace Velkaron::US
