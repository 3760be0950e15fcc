#include "us/compounding/CpuSweepCompounding.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Slice.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/DistanceTransform.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelTypeDispatch.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VolumeSampler.h"
#include "us/compounding/GlSweepReconBackward.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include <omp.h>

namespace Velkaron::US {

namespace {

constexpr int kMaxFrameChannels = 4;
using ChannelValues = std::array<double, kMaxFrameChannels>;

/// 1 for texture coordinates inside the frame rectangle (edges included), as
/// MaskedInterpolation.glh tells it.
bool inFrameRectangle(const Eigen::Vector2d& tc) {
  return tc.x() >= 0.0 && tc.x() <= 1.0 && tc.y() >= 0.0 && tc.y() <= 1.0;
}

/// A value in the frames' units as the GPU stores it in a target of type T: rounded and
/// clamped for integer types.
template <typename T>
[[gnu::always_inline]] inline T storedAs(double value) {
  if constexpr (std::is_integral_v<T>) {
    // Clamped, then rounded half away from zero as std::round does (the bounds are whole
    // numbers, so the order does not matter), without a call into the maths library per voxel.
    const double clamped = std::clamp(value, static_cast<double>(std::numeric_limits<T>::lowest()),
                                      static_cast<double>(std::numeric_limits<T>::max()));
    if (!(clamped == clamped))
      return static_cast<T>(std::round(value));
    const auto whole = static_cast<long long>(clamped);
    const double fraction = clamped - static_cast<double>(whole);
    return static_cast<T>(fraction >= 0.5 ? whole + 1 : fraction <= -0.5 ? whole - 1 : whole);
  } else {
    return static_cast<T>(value);
  }
}

/// Twice the signed area of the triangle (a, b, p).
double edgeSide(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& p) {
  return (b.x() - a.x()) * (p.y() - a.y()) - (b.y() - a.y()) * (p.x() - a.x());
}

}  // namespace

/// One frame as the compounding reads it.
struct CpuSweepCompounding::Frame {
  const MemImage* image = nullptr;
  bool selected = true;
  /// 8-bit mask of the frame's size (0: outside); null when the sweep has no mask.
  const uint8_t* mask = nullptr;
  /// The frame's plane: corner 0, the edges to corners 1 and 3, the unit normal of
  /// xAxis x yAxis (zero for a degenerate frame) and -(normal . origin).
  Eigen::Vector3d origin = Eigen::Vector3d::Zero(), xAxis = Eigen::Vector3d::Zero(), yAxis = Eigen::Vector3d::Zero(),
                  normal = Eigen::Vector3d::Zero();
  double offset = 0.0;
  /// Dot products of the axes, for the frame coordinates of a point in the plane.
  double xx = 0.0, xy = 0.0, yy = 0.0;

  /// Frame texture coordinate of point p of the frame's plane: p = origin + tc.x xAxis +
  /// tc.y yAxis, solved for both coordinates together (the axes of a sheared calibration
  /// are not perpendicular). False for a degenerate frame or a point outside the rectangle.
  bool coordinate(const Eigen::Vector3d& p, Eigen::Vector2d& tc) const {
    const double det = xx * yy - xy * xy;
    if (!(det > 0.0))
      return false;
    const Eigen::Vector3d q = p - origin;
    const double qx = q.dot(xAxis), qy = q.dot(yAxis);
    tc = Eigen::Vector2d(qx * yy - qy * xy, qy * xx - qx * xy) / det;
    return inFrameRectangle(tc);
  }
};

/// What one thread works on: one layer of the volume, and storage reused from layer to layer.
struct CpuSweepCompounding::Layer {
  const Grid* grid = nullptr;
  int channels = 1;
  int index = 0;
  void* values = nullptr;       // the layer's first voxel in the volume
  uint8_t* coverage = nullptr;  // the layer's first voxel in the coverage image, or null
  /// Voxels a strip has drawn (orthogonal method, strips drawn from the last one back).
  std::vector<uint8_t> drawn;
  /// World to the layer's view: box coordinates centred on the layer (orthogonal method).
  Eigen::Matrix4d view = Eigen::Matrix4d::Identity();
  OrthogonalStrips::Lines lines;
  std::vector<OrthogonalStrips::Strip> strips;
  std::vector<int> candidates;
  std::vector<double> depths;
};

CpuSweepCompounding::CpuSweepCompounding(const std::vector<const UltrasoundSweep*>& sweeps) {
  gatherFrames(sweeps);
}

CpuSweepCompounding::~CpuSweepCompounding() = default;

std::string CpuSweepCompounding::unsupportedReason(const std::vector<const UltrasoundSweep*>& sweeps) {
  const UltrasoundSweep* first = sweeps.empty() ? nullptr : sweeps.front();
  if (!first || first->size() == 0)
    return "the sweep has no frames";
  const ImageDescriptor reference = first->descriptor(0);
  for (const UltrasoundSweep* sweep : sweeps) {
    if (sweep->deformation(-1))
      return "the sweep is deformed";
    for (int i = 0; i < sweep->size(); ++i) {
      const SharedImage* frame = sweep->get(i);
      if (!frame->isMemCurrent())
        return "the frames are on the GPU";
      const ImageDescriptor d = frame->descriptor();
      if (d.width() != reference.width() || d.height() != reference.height() ||
          d.pixelType() != reference.pixelType() || d.channels() != reference.channels() || d.slices() != 1)
        return "the frames differ in size, type or channels";
    }
  }
  if (reference.channels() > kMaxFrameChannels)
    return "the frames have more than four channels";
  return {};
}

void CpuSweepCompounding::gatherFrames(const std::vector<const UltrasoundSweep*>& sweeps) {
  const UltrasoundSweep& firstSweep = *sweeps.front();
  std::vector<Eigen::Matrix4d> poses;
  const auto addFrame = [&](const UltrasoundSweep& sweep, int i) {
    Frame frame;
    frame.image = sweep.mem(i);
    m_frames.push_back(frame);
    poses.push_back(sweep.matrix(i));
  };
  if (sweeps.size() == 1) {
    for (int i = 0; i < firstSweep.size(); ++i)
      addFrame(firstSweep, i);
    m_selection = firstSweep.selection();
  } else {
    // The selected frames of every sweep, one after the other; no strip joins the last frame
    // of one sweep to the first of the next.
    for (size_t k = 0; k < sweeps.size(); ++k) {
      int added = 0;
      for (int j = 0; j < sweeps[k]->size(); ++j) {
        if (!sweeps[k]->selection().isSelected(j, Selection::NonePolicy::All))
          continue;
        addFrame(*sweeps[k], j);
        ++added;
      }
      if (k >= 1 && added > 0)
        m_sweepBoundaries.push_back(static_cast<int>(m_frames.size()) - added - 1);
    }
    m_selection = Selection::fromAll(static_cast<int>(m_frames.size()));
  }
  if (m_frames.empty())
    return;

  // Every frame is taken to have the first frame's size.
  const Eigen::Vector3d extent = m_frames.front().image->descriptor().extent();
  m_frameExtent = extent.head<2>();
  const double hx = 0.5 * extent.x(), hy = 0.5 * extent.y();
  m_maxDistance = 0.2 * std::max(hx, hy);
  m_corners.resize(m_frames.size());
  for (size_t i = 0; i < m_frames.size(); ++i) {
    const Slice rectangle(poses[i], hx, hy);
    for (int k = 0; k < 4; ++k)
      m_corners[i][static_cast<size_t>(k)] = rectangle.corner(k);
    Frame& frame = m_frames[i];
    const auto& c = m_corners[i];
    frame.selected = m_selection.isSelected(static_cast<int>(i), Selection::NonePolicy::All);
    frame.origin = c[0];
    frame.xAxis = c[1] - c[0];
    frame.yAxis = c[3] - c[0];
    const Eigen::Vector3d normal = frame.xAxis.cross(frame.yAxis);
    frame.normal = normal.norm() > 0.0 ? Eigen::Vector3d(normal.normalized()) : Eigen::Vector3d::Zero();
    frame.offset = -frame.normal.dot(frame.origin);
    frame.xx = frame.xAxis.dot(frame.xAxis);
    frame.xy = frame.xAxis.dot(frame.yAxis);
    frame.yy = frame.yAxis.dot(frame.yAxis);
  }
  prepareMasks(firstSweep);
}

void CpuSweepCompounding::prepareMasks(const UltrasoundSweep& firstSweep) {
  const SharedImage* focus = firstSweep.get(-1) ? firstSweep.get(-1) : firstSweep.get(0);
  const Mask* mask = focus ? focus->mask() : nullptr;
  if (!mask)
    return;
  // A mask that looks at the pixel values differs from frame to frame.
  if (!mask->requiresPixelValue()) {
    m_masks.push_back(mask->createExplicitMask(*focus));
    for (Frame& frame : m_frames)
      frame.mask = m_masks.front()->pointer();
    return;
  }
  for (Frame& frame : m_frames) {
    // The explicit mask needs a shared image; a view of the frame's pixels copies nothing.
    const std::unique_ptr<SharedImage> view = SharedImage::view(const_cast<MemImage&>(*frame.image));
    m_masks.push_back(mask->createExplicitMask(*view));
    frame.mask = m_masks.back()->pointer();
  }
}

double CpuSweepCompounding::effectiveThickness() const {
  return m_thickness > 0.0 ? m_thickness : 1.75 * GlSweepReconBackward::meanFrameSpacing(m_corners);
}

double CpuSweepCompounding::borderDistance(const Eigen::Vector2d& tc) const {
  if (m_distanceMap) {
    // Bilinear, clamped to the edge, as the texture unit reads the distance map.
    const int w = m_distanceMap->width(), h = m_distanceMap->height();
    const double d = VolumeSampler(w, h, 1, VolumeSampler::Border::clamp())
                         .sample(tc.x() * w - 0.5, tc.y() * h - 0.5, 0.0,
                                 [&](int x, int y, int) { return static_cast<double>(m_distanceMap->at(x, y)); });
    return std::max(d, 0.0);
  }
  const Eigen::Vector2d d = tc.cwiseMin(Eigen::Vector2d::Ones() - tc).cwiseProduct(m_frameExtent);
  return std::max(std::min(d.x(), d.y()), 0.0);
}

namespace {

/// floor(q) for |q| < 2^31, without a call into the maths library (which the baseline
/// instruction set needs for std::floor).
int floorToInt(double q) {
  const int truncated = static_cast<int>(q);
  return q < truncated ? truncated - 1 : truncated;
}

/// Asks the memory for the pixel a few samples ahead of the one being read: the voxels of a
/// line read their frame's pixels a nearly constant step apart, often a row or more, which
/// the processor's own prefetching does not foresee across pages. A wrong guess costs a
/// wasted read at most (a prefetch never faults). Twelve samples (about 0.2 to 0.4 us of
/// work) cover the memory's latency on these machines; four did not.
struct ReadAhead {
  static constexpr std::ptrdiff_t kSamples = 12;
  std::ptrdiff_t last = -1;

  template <typename T>
  void next(const T* pixels, std::ptrdiff_t index, int channels) {
    if (last >= 0) {
      const std::ptrdiff_t pixel = index + kSamples * (index - last);
      const std::ptrdiff_t bytes = pixel * channels * static_cast<std::ptrdiff_t>(sizeof(T));
      __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(pixels) +
                                                       static_cast<std::uintptr_t>(bytes)));
    }
    last = index;
  }
};

/// Reads frames as the texture unit does (clamp to edge) and as MaskedInterpolation.glh does
/// for masked frames: masked-out pixels get no weight. Returns the coverage: the summed
/// weight of the inside pixels (1 without a mask), 0 outside the frame rectangle.
template <typename T, bool nearest>
[[gnu::always_inline]] inline double sampleFrame(const MemImage& image, const uint8_t* mask, const Eigen::Vector2d& tc,
                                                 int channels, ChannelValues& value, ReadAhead* readAhead = nullptr) {
  const int w = image.width(), h = image.height();
  const T* pixels = static_cast<const T*>(image.data());
  value.fill(0.0);
  const double qx = tc.x() * w - (nearest ? 0.0 : 0.5);
  const double qy = tc.y() * h - (nearest ? 0.0 : 0.5);
  // Far outside the frame nothing is read: the rectangle test below gives no coverage.
  if (!(std::abs(qx) < 1e9 && std::abs(qy) < 1e9))
    return 0.0;
  // The pixels the sample stands between, edges repeated (nearest: the first of them).
  VolumeSampler::Cell<double> cell;
  VolumeSampler(w, h, 1, VolumeSampler::Border::clamp()).cell(qx, qy, 0.0, cell);
  const double ax = nearest ? 0.0 : cell.fx, ay = nearest ? 0.0 : cell.fy;
  if (readAhead)
    readAhead->next(pixels, static_cast<std::ptrdiff_t>(cell.y0) * w + cell.x0, channels);
  double coverage = 0.0;
  for (int k = 0; k < (nearest ? 1 : 4); ++k) {
    const int x = (k & 1) ? cell.x1 : cell.x0;
    const int y = (k >> 1) ? cell.y1 : cell.y0;
    double weight = ((k & 1) ? ax : 1.0 - ax) * ((k >> 1) ? ay : 1.0 - ay);
    if (weight == 0.0)
      continue;
    const size_t index = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
    if (mask && mask[index] == 0)
      continue;
    const T* pixel = pixels + index * static_cast<size_t>(channels);
    for (int c = 0; c < channels; ++c)
      value[static_cast<size_t>(c)] += weight * static_cast<double>(pixel[c]);
    coverage += weight;
  }
  if (mask && coverage > 0.0)
    for (int c = 0; c < channels; ++c)
      value[static_cast<size_t>(c)] /= coverage;
  if (!mask)
    coverage = 1.0;
  return inFrameRectangle(tc) ? coverage : 0.0;
}

/// sampleFrame with the sampling chosen at run time.
template <typename T>
double sampleFrame(const MemImage& image, const uint8_t* mask, const Eigen::Vector2d& tc, bool nearest, int channels,
                   ChannelValues& value) {
  return nearest ? sampleFrame<T, true>(image, mask, tc, channels, value)
                 : sampleFrame<T, false>(image, mask, tc, channels, value);
}

/// 8-bit border encoding of a distance d (mm): 1 + min(d, 254), rounded.
uint8_t encodedDistance(double d) {
  return static_cast<uint8_t>(std::lround(1.0 + std::min(d, 254.0)));
}

}  // namespace

namespace {

/// Box to world of the grid, and the box coordinate of voxel (0, 0, k).
struct GridGeometry {
  Eigen::Matrix4d boxToWorld;
  Eigen::Vector3d extent;
  Eigen::Vector3d firstVoxel(const CpuSweepCompounding::Grid& grid, int k) const {
    const double s = grid.spacing;
    return grid.center + Eigen::Vector3d(0.5 * s - 0.5 * extent.x(), 0.5 * s - 0.5 * extent.y(),
                                         (k + 0.5) * s - 0.5 * extent.z());
  }
};

GridGeometry geometryOf(const CpuSweepCompounding::Grid& grid) {
  return {grid.worldToBox.inverse(), grid.size.cast<double>() * grid.spacing};
}

/// The value GL's 1.0 takes in a volume of type T (the alpha the display mapping writes):
/// the largest value of normalised integer types; 16-bit signed textures hold the values
/// themselves.
template <typename T>
double opaqueValue() {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, int16_t>)
    return static_cast<double>(std::numeric_limits<T>::max());
  else
    return 1.0;
}

/// Writes one voxel: the channels of `value` (alpha 1 for four channels, as the display
/// mapping writes it).
template <typename T>
[[gnu::always_inline]] inline void writeVoxel(T* voxel, const ChannelValues& value, int channels, double opaque) {
  for (int c = 0; c < channels; ++c)
    voxel[c] = storedAs<T>(c == 3 ? opaque : value[static_cast<size_t>(c)]);
}

}  // namespace

template <typename T>
void CpuSweepCompounding::renderTyped(const Grid& grid, double background, MemImage& volume,
                                      TypedImage<uint8_t>* coverage, ProgressTask* task) {
  const Eigen::Vector3i n = grid.size;
  const size_t layerVoxels = static_cast<size_t>(n.x()) * static_cast<size_t>(n.y());
  const int channels = volume.channels();
  T* values = static_cast<T*>(volume.data());
  const T backgroundValue = storedAs<T>(background);
  // Layers are done in blocks of neighbours: the orthogonal method draws strip q of every
  // layer of the block before strip q + 1, so that the frame pixels one strip reads (along a
  // line across each frame, a cache line per pixel when the line runs down a column) are read
  // from memory once for the block, not once per layer.
  constexpr int blockSize = 16;
  const int blocks = (n.z() + blockSize - 1) / blockSize;
  std::atomic<int> finished{0};
#pragma omp parallel
  {
    // Each thread keeps its storage for lines, strips and candidates from block to block.
    std::vector<Layer> layers(blockSize);
    // Blocks differ in work (how many frames cross their layers): handed out one at a time,
    // no thread waits long for the others at the end.
#pragma omp for schedule(dynamic)
    for (int b = 0; b < blocks; ++b) {
      const int first = b * blockSize, count = std::min(blockSize, n.z() - first);
      for (int l = 0; l < count; ++l) {
        Layer& layer = layers[static_cast<size_t>(l)];
        layer.grid = &grid;
        layer.channels = channels;
        layer.index = first + l;
        T* layerValues = values + static_cast<size_t>(layer.index) * layerVoxels * static_cast<size_t>(channels);
        std::fill(layerValues, layerValues + layerVoxels * static_cast<size_t>(channels), backgroundValue);
        layer.values = layerValues;
        layer.coverage = coverage ? coverage->pointer() + static_cast<size_t>(layer.index) * layerVoxels : nullptr;
        if (layer.coverage)
          std::fill(layer.coverage, layer.coverage + layerVoxels, uint8_t{0});
        if (m_method == Method::Backward) {
          renderBackwardLayer<T>(layer);
        } else {
          findStrips(layer);
          layer.drawn.assign(layerVoxels, 0);
        }
      }
      if (m_method == Method::Orthogonal) {
        size_t most = 0;
        for (int l = 0; l < count; ++l)
          most = std::max(most, layers[static_cast<size_t>(l)].strips.size());
        // A later strip draws over an earlier one: drawn from the last strip back, a voxel
        // already drawn keeps its value, and each voxel is computed once.
        for (size_t r = 0; r < most; ++r)
          for (int l = 0; l < count; ++l) {
            Layer& layer = layers[static_cast<size_t>(l)];
            if (r >= layer.strips.size())
              continue;
            const OrthogonalStrips::Strip& strip = layer.strips[layer.strips.size() - 1 - r];
            m_nearest ? drawStrip<T, true>(layer, strip) : drawStrip<T, false>(layer, strip);
          }
      }
      const int done = finished += count;
      // The progress is reported by the calling thread only.
      if (task && omp_get_thread_num() == 0)
        task->setProgress(done);
    }
  }
  if (task)
    task->setProgress(n.z());
}

void CpuSweepCompounding::findStrips(Layer& layer) const {
  const Grid& grid = *layer.grid;
  const GridGeometry geometry = geometryOf(grid);
  // The plane of layer k as the GPU path draws it: the view looks along the box's z axis at
  // the layer's centre.
  const Eigen::Vector3d centre = grid.center + Eigen::Vector3d(0, 0, geometry.firstVoxel(grid, layer.index).z() -
                                                                        grid.center.z());
  Eigen::Matrix4d view = Eigen::Matrix4d::Identity();
  view.block<3, 1>(0, 3) = -centre;
  layer.view = view * grid.worldToBox;
  const Slice slice(layer.view.inverse(), 0.5 * geometry.extent.x(), 0.5 * geometry.extent.y());
  OrthogonalStrips::intersect(m_corners, m_selection, slice, layer.lines);
  OrthogonalStrips::strips(layer.lines, {m_maxDistance, true, &m_sweepBoundaries}, layer.strips);
}

namespace {

/// The pixel centres of a triangle line by line: where each line of pixel centres (a row, or
/// a column) crosses the triangle's edges. Lines run across the triangle's shorter side, so
/// that a strip narrower than a voxel is walked along its length, a few lines of many pixels
/// instead of many lines of none. The spans are a hair wider than the edges (rounding never
/// leaves out a pixel centre on an edge); the exact inside test decides.
class TriangleLines {
public:
  /// byColumns: lines are columns (x fixed), spans run along y; else rows.
  TriangleLines(const std::array<const Eigen::Vector2d*, 3>& corners, bool byColumns) {
    const int along = byColumns ? 1 : 0, across = 1 - along;
    for (size_t k = 0; k < 3; ++k) {
      const Eigen::Vector2d& p = *corners[k];
      const Eigen::Vector2d& q = *corners[(k + 1) % 3];
      Edge& edge = m_edges[k];
      edge.low = std::min(p[across], q[across]);
      edge.high = std::max(p[across], q[across]);
      edge.line = p[across];
      edge.at = p[along];
      edge.slope = p[across] != q[across] ? (q[along] - p[along]) / (q[across] - p[across]) : 0.0;
      edge.first = std::min(p[along], q[along]);
      edge.last = std::max(p[along], q[along]);
    }
  }

  /// The pixels [from, to] (pixel centres at n + 0.5) of the line whose pixel centres lie at
  /// `line`, within [first, last]; from > to when there are none.
  std::pair<int, int> span(double line, int first, int last) const {
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (const Edge& edge : m_edges) {
      if (!(line >= edge.low && line <= edge.high))
        continue;
      const double at = edge.low == edge.high ? edge.first
                                              : std::clamp(edge.at + (line - edge.line) * edge.slope, edge.first,
                                                           edge.last);
      low = std::min({low, at, edge.low == edge.high ? edge.last : at});
      high = std::max({high, at, edge.low == edge.high ? edge.last : at});
    }
    if (!(low <= high))
      return {1, 0};
    constexpr double margin = 1e-6;
    // Clamped before the conversion to int, which a far-out corner would overflow.
    const double lowest = first - 2.0, highest = last + 2.0;
    const int from = -floorToInt(-std::clamp(low - 0.5 - margin, lowest, highest));
    const int to = floorToInt(std::clamp(high - 0.5 + margin, lowest, highest));
    return {std::max(first, from), std::min(last, to)};
  }

private:
  struct Edge {
    double low = 0.0, high = 0.0;  // the lines it spans
    double line = 0.0, at = 0.0;   // one end: its line and its place along the line
    double slope = 0.0;            // along per line
    double first = 0.0, last = 0.0;
  };
  std::array<Edge, 3> m_edges;
};

}  // namespace

template <typename T, bool nearest>
void CpuSweepCompounding::drawStrip(Layer& layer, const OrthogonalStrips::Strip& strip) const {
  const Grid& grid = *layer.grid;
  const Eigen::Vector3d extent = grid.size.cast<double>() * grid.spacing;
  const double s = grid.spacing;
  const int nx = grid.size.x(), ny = grid.size.y();
  // Pixel coordinates of a world point in the layer: the pixel centres lie at i + 0.5.
  const Eigen::Matrix4d& view = layer.view;
  const auto toPixel = [&](const Eigen::Vector3d& p) {
    const Eigen::Vector3d b = view.block<3, 3>(0, 0) * p + view.block<3, 1>(0, 3);
    return Eigen::Vector2d((b.x() + 0.5 * extent.x()) / s, (b.y() + 0.5 * extent.y()) / s);
  };
  T* values = static_cast<T*>(layer.values);
  uint8_t* drawn = layer.drawn.data();
  const int channels = layer.channels;
  const double opaque = opaqueValue<T>();
  const Frame& f1 = m_frames[static_cast<size_t>(strip.frame1)];
  const Frame& f2 = m_frames[static_cast<size_t>(strip.frame2)];
  const Eigen::Vector2d tcStep1 = strip.tcB1 - strip.tcA1, tcStep2 = strip.tcB2 - strip.tcA2;
  ChannelValues v1{}, v2{}, value{};
  ReadAhead ahead1, ahead2;
  // A fan of four triangles around the strip's centre; (s, t): s from frame 1's line (0) to
  // frame 2's (1), t from the A ends (0) to the B ends (1).
  const Eigen::Vector2d c = toPixel(0.5 * (0.5 * (strip.a1 + strip.b1) + 0.5 * (strip.a2 + strip.b2)));
  const std::array<Eigen::Vector2d, 4> rim = {toPixel(strip.a1), toPixel(strip.a2), toPixel(strip.b2),
                                              toPixel(strip.b1)};
  const std::array<Eigen::Vector2d, 4> rimCoords = {Eigen::Vector2d(0, 0), Eigen::Vector2d(1, 0),
                                                    Eigen::Vector2d(1, 1), Eigen::Vector2d(0, 1)};
  // From the last triangle back, as the strips: where triangles overlap the later one wins.
  for (int e = 3; e >= 0; --e) {
    const Eigen::Vector2d& p1 = rim[static_cast<size_t>(e)];
    const Eigen::Vector2d& p2 = rim[static_cast<size_t>((e + 1) % 4)];
    const double area = edgeSide(c, p1, p2);
    if (!(std::abs(area) > 0.0))
      continue;
    const Eigen::Vector2d& q1 = rimCoords[static_cast<size_t>(e)];
    const Eigen::Vector2d& q2 = rimCoords[static_cast<size_t>((e + 1) % 4)];
    // Draws pixel (i, j) when its centre lies inside the triangle or on its edge. Inlined into
    // the loops over the lines: called, it would load every value it uses through its captures
    // for every pixel.
    const auto drawPixel = [&](int i, int j) __attribute__((always_inline)) {
      const size_t voxel = static_cast<size_t>(j) * static_cast<size_t>(nx) + static_cast<size_t>(i);
      if (drawn[voxel])
        return;
      const Eigen::Vector2d p(i + 0.5, j + 0.5);
      // Barycentric weights of the centre, p1 and p2.
      const double wc = edgeSide(p1, p2, p) / area;
      const double w1 = edgeSide(p2, c, p) / area;
      const double w2 = edgeSide(c, p1, p) / area;
      if (wc < 0.0 || w1 < 0.0 || w2 < 0.0)
        return;
      // (s, t) and the frame coordinates, coordinate by coordinate (no vector temporaries).
      const double sx = wc * 0.5 + w1 * q1.x() + w2 * q2.x();
      const double t = wc * 0.5 + w1 * q1.y() + w2 * q2.y();
      const Eigen::Vector2d tc1(strip.tcA1.x() + t * tcStep1.x(), strip.tcA1.y() + t * tcStep1.y());
      const Eigen::Vector2d tc2(strip.tcA2.x() + t * tcStep2.x(), strip.tcA2.y() + t * tcStep2.y());
      // Weights of the two frames, each scaled by its coverage; covered where the
      // interpolated coverage reaches one half (SweepReconOrthogonal.frag).
      double weight1 = nearest ? (sx < 0.5 ? 1.0 : 0.0) : 1.0 - sx;
      double weight2 = 1.0 - weight1;
      const double m1 = weight1 > 0.0 ? sampleFrame<T, nearest>(*f1.image, f1.mask, tc1, channels, v1, &ahead1) : 0.0;
      const double m2 = weight2 > 0.0 ? sampleFrame<T, nearest>(*f2.image, f2.mask, tc2, channels, v2, &ahead2) : 0.0;
      if (weight1 * m1 + weight2 * m2 < 0.5)
        return;
      weight1 *= m1;
      weight2 *= m2;
      // Weights that already sum to one (every pixel inside the frames' masks) stay as
      // they are: dividing by one changes nothing.
      if (const double sum = weight1 + weight2; sum != 1.0) {
        weight1 /= sum;
        weight2 /= sum;
      }
      for (int ch = 0; ch < channels; ++ch) {
        const size_t k = static_cast<size_t>(ch);
        value[k] = (weight1 > 0.0 ? weight1 * v1[k] : 0.0) + (weight2 > 0.0 ? weight2 * v2[k] : 0.0);
      }
      writeVoxel(values + voxel * static_cast<size_t>(channels), value, channels, opaque);
      drawn[voxel] = 1;
      if (layer.coverage) {
        const double d = (weight1 > 0.0 ? weight1 * borderDistance(tc1) : 0.0) +
                         (weight2 > 0.0 ? weight2 * borderDistance(tc2) : 0.0);
        layer.coverage[voxel] = encodedDistance(d);
      }
    };
    const double lowX = std::min({c.x(), p1.x(), p2.x()}), highX = std::max({c.x(), p1.x(), p2.x()});
    const double lowY = std::min({c.y(), p1.y(), p2.y()}), highY = std::max({c.y(), p1.y(), p2.y()});
    const int i0 = std::max(0, static_cast<int>(std::ceil(lowX - 0.5))),
              i1 = std::min(nx - 1, static_cast<int>(std::floor(highX - 0.5)));
    const int j0 = std::max(0, static_cast<int>(std::ceil(lowY - 0.5))),
              j1 = std::min(ny - 1, static_cast<int>(std::floor(highY - 0.5)));
    const bool byColumns = highY - lowY > highX - lowX;
    const TriangleLines lines({&c, &p1, &p2}, byColumns);
    if (byColumns) {
      for (int i = i0; i <= i1; ++i) {
        const auto [from, to] = lines.span(i + 0.5, j0, j1);
        for (int j = from; j <= to; ++j)
          drawPixel(i, j);
      }
    } else {
      for (int j = j0; j <= j1; ++j) {
        const auto [from, to] = lines.span(j + 0.5, i0, i1);
        for (int i = from; i <= to; ++i)
          drawPixel(i, j);
      }
    }
  }
}

template <typename T>
void CpuSweepCompounding::renderBackwardLayer(Layer& layer) const {
  const Grid& grid = *layer.grid;
  const double reach = effectiveThickness();
  if (!(reach > 0.0))
    return;
  const GridGeometry geometry = geometryOf(grid);
  const int nx = grid.size.x(), ny = grid.size.y();
  const Eigen::Matrix3d rotation = geometry.boxToWorld.block<3, 3>(0, 0);
  const Eigen::Vector3d step = rotation.col(0) * grid.spacing;
  T* values = static_cast<T*>(layer.values);
  const int channels = layer.channels;
  const double opaque = opaqueValue<T>();
  ChannelValues value{}, sample{};

  for (int j = 0; j < ny; ++j) {
    const Eigen::Vector3d firstBox = geometry.firstVoxel(grid, layer.index) + Eigen::Vector3d(0, j * grid.spacing, 0);
    const Eigen::Vector3d first = rotation * firstBox + geometry.boxToWorld.block<3, 1>(0, 3);
    // The frames within reach of some voxel of the row: a frame's distance is linear along it.
    layer.candidates.clear();
    for (size_t f = 0; f < m_frames.size(); ++f) {
      const Frame& frame = m_frames[f];
      if (!frame.selected)
        continue;
      const double d0 = frame.normal.dot(first) + frame.offset;
      const double d1 = d0 + (nx - 1) * frame.normal.dot(step);
      if (std::min(d0, d1) >= reach || std::max(d0, d1) <= -reach)
        continue;
      layer.candidates.push_back(static_cast<int>(f));
    }
    if (layer.candidates.empty())
      continue;
    for (int i = 0; i < nx; ++i) {
      const Eigen::Vector3d p = first + i * step;
      double bestFront = reach, bestBack = reach;
      int frontFrame = -1, backFrame = -1;
      Eigen::Vector2d frontCoord = Eigen::Vector2d::Zero(), backCoord = Eigen::Vector2d::Zero();
      for (const int f : layer.candidates) {
        const Frame& frame = m_frames[static_cast<size_t>(f)];
        const double distance = frame.normal.dot(p) + frame.offset;
        if (std::abs(distance) >= reach)
          continue;
        if (distance >= 0.0 ? distance >= bestFront : -distance >= bestBack)
          continue;
        Eigen::Vector2d tc;
        if (!frame.coordinate(p - distance * frame.normal, tc))
          continue;
        if (frame.mask && sampleFrame<T>(*frame.image, frame.mask, tc, m_nearest, channels, sample) < 0.5)
          continue;
        if (distance >= 0.0) {
          bestFront = distance;
          frontFrame = f;
          frontCoord = tc;
        } else {
          bestBack = -distance;
          backFrame = f;
          backCoord = tc;
        }
      }
      if (std::min(bestFront, bestBack) >= 0.5 * reach)
        continue;
      double wFront = 0.0;
      if (frontFrame < 0)
        wFront = 0.0;
      else if (backFrame < 0)
        wFront = 1.0;
      else if (m_nearest)
        wFront = bestFront <= bestBack ? 1.0 : 0.0;
      else
        wFront = bestBack / (bestFront + bestBack);
      const double wBack = 1.0 - wFront;
      value.fill(0.0);
      double distanceToBorder = 0.0;
      for (const auto& [weight, f, tc] : {std::tuple{wFront, frontFrame, frontCoord}, std::tuple{wBack, backFrame, backCoord}}) {
        if (!(weight > 0.0))
          continue;
        const Frame& frame = m_frames[static_cast<size_t>(f)];
        sampleFrame<T>(*frame.image, frame.mask, tc, m_nearest, channels, sample);
        for (int c = 0; c < channels; ++c)
          value[static_cast<size_t>(c)] += weight * sample[static_cast<size_t>(c)];
        if (layer.coverage)
          distanceToBorder += weight * borderDistance(tc);
      }
      const size_t voxel = static_cast<size_t>(j) * static_cast<size_t>(nx) + static_cast<size_t>(i);
      writeVoxel(values + voxel * static_cast<size_t>(channels), value, channels, opaque);
      if (layer.coverage)
        layer.coverage[voxel] = encodedDistance(distanceToBorder);
    }
  }
}

void CpuSweepCompounding::render(const Grid& grid, double background, MemImage& volume, TypedImage<uint8_t>* coverage,
                                 ProgressTask* task) {
  const Eigen::Vector3i n = grid.size;
  if (volume.width() != n.x() || volume.height() != n.y() || volume.slices() != n.z())
    throw std::invalid_argument("CpuSweepCompounding: the volume does not have the grid's size");
  if (coverage && (coverage->width() != n.x() || coverage->height() != n.y() || coverage->slices() != n.z()))
    throw std::invalid_argument("CpuSweepCompounding: the coverage image does not have the grid's size");
  m_encodeDistance = coverage != nullptr;
  m_distanceMap.reset();
  if (m_encodeDistance && !m_masks.empty()) {
    // The border of the mask as the first frame's mask gives it; a mask without a border
    // (covering the whole frame) leaves the frame rectangle's edge.
    m_distanceMap = DistanceTransform::computeChamfer(*m_masks.front(), true, true, DistanceTransform::IgnoreOutside);
  }
  withValueType(volume.pixelType(), [&](auto tag) {
    using T = decltype(tag);
    renderTyped<T>(grid, background, volume, coverage, task);
  });
}

void CpuSweepCompounding::blendTowardsBackground(MemImage& volume, const TypedImage<float>& distances,
                                                 double borderSize, double background) {
  if (distances.width() != volume.width() || distances.height() != volume.height() ||
      distances.slices() != volume.slices())
    throw std::invalid_argument("CpuSweepCompounding: the distances do not have the volume's size");
  withValueType(volume.pixelType(), [&](auto tag) {
    using T = decltype(tag);
    T* values = static_cast<T*>(volume.data());
    const float* d = distances.pointer();
    const int channels = volume.channels();
    const long long voxels = static_cast<long long>(volume.width()) * volume.height() * volume.slices();
#pragma omp parallel for
    for (long long v = 0; v < voxels; ++v) {
      const double weight = std::clamp(static_cast<double>(d[v]) / borderSize, 0.0, 1.0);
      T* voxel = values + v * channels;
      for (int c = 0; c < channels; ++c)
        voxel[c] = storedAs<T>(background + (static_cast<double>(voxel[c]) - background) * weight);
    }
  });
}

}  // namespace Velkaron::US
