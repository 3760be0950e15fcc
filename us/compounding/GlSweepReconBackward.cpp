/*
 * Puts the frames of a sweep into one array texture and describes their geometry in three shader
 * storage buffers: a record per frame, the planes of a binary space partition, and the frame lists
 * at its leaves. update() drives the work: create() uploads the pixels once, then the records,
 * bounding box, mean spacing and partition are recomputed from the frame corners. A frame's number
 * is also its array layer, its record index and its entry in the lists, so these must keep one
 * order. The frames' own GL images become views that share the array's storage. Construction and
 * update() need a current GL context with texture views.
 */
#include "us/compounding/GlSweepReconBackward.h"

#include "sdk/core/Log.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/ErrorCheck.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/gl/Texture.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/Selection.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <Eigen/Geometry>

#include <cmath>
#include <deque>
#include <limits>
#include <numeric>

namespace Velkaron::US {

namespace {

constexpr const char* kBackwardCategory = "GlSweepReconBackward";
/// Number of leaf lists of a depth-2 partition, as "_indexData" stores them.
constexpr int kListCount = 8;

Eigen::Vector3f vec(const std::array<float, 3>& a) { return Eigen::Vector3f(a[0], a[1], a[2]); }

std::array<float, 3> arr(const Eigen::Vector3f& v) { return {v.x(), v.y(), v.z()}; }

// The first call needs a current GL context, because whatever the query returns then is kept for
// the rest of the process.
GLint maxArrayLayers() {
  // The limit cannot change within a process; queried once.
  static const GLint limit = [] {
    GLint value = 0;
    glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &value);
    return value;
  }();
  return limit;
}

// Returns 0, which is no GL format, for a channel count outside 1 to 4, so that the caller can
// detect it and fall back.
GLenum clientFormat(int channels) {
  switch (channels) {
    case 1:
      return GL_RED;
    case 2:
      return GL_RG;
    case 3:
      return GL_RGB;
    case 4:
      return GL_RGBA;
    default:
      return 0;
  }
}

/// Single-channel frames read as grey in r, g and b; missing channels as the GL defaults.
std::array<GLint, 4> swizzleFor(int channels) {
  return {GL_RED, channels > 1 ? GL_GREEN : GL_RED, channels > 2 ? GL_BLUE : GL_RED, channels > 3 ? GL_ALPHA : GL_ONE};
}

// Applied to the array and again to each layer view, since a view shares the pixels but has its
// own filter, wrap and swizzle parameters.
void setSamplingParameters(GLenum target, const std::array<GLint, 4>& swizzle) {
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  glTexParameteriv(target, GL_TEXTURE_SWIZZLE_RGBA, swizzle.data());
}

/// Puts back the texture bindings and unpack state that create() changes.
class TextureStateRestorer {
public:
  // Saves the state first, then sets up tightly packed uploads from main memory. With an unpack
  // buffer still bound, the frame's data pointer would be taken as an offset into that buffer.
  // With alignment 4, rows of 101 single bytes would be read as 104 bytes wide.
  TextureStateRestorer() {
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &m_texture2d);
    glGetIntegerv(GL_TEXTURE_BINDING_2D_ARRAY, &m_textureArray);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &m_alignment);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &m_rowLength);
    glGetIntegerv(GL_UNPACK_IMAGE_HEIGHT, &m_imageHeight);
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &m_unpackBuffer);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
  }
  // Runs on normal return and on an exception alike. Texture bindings belong to the active texture
  // unit, so that unit must be the same here as in the constructor.
  ~TextureStateRestorer() {
    glPixelStorei(GL_UNPACK_ALIGNMENT, m_alignment);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, m_rowLength);
    glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, m_imageHeight);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(m_unpackBuffer));
    glBindTexture(GL_TEXTURE_2D_ARRAY, static_cast<GLuint>(m_textureArray));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(m_texture2d));
  }
  TextureStateRestorer(const TextureStateRestorer&) = delete;
  TextureStateRestorer& operator=(const TextureStateRestorer&) = delete;

private:
  // The initial values are the GL defaults, so a query that delivers nothing leads to the default
  // being put back.
  GLint m_texture2d = 0, m_textureArray = 0, m_alignment = 4, m_rowLength = 0, m_imageHeight = 0, m_unpackBuffer = 0;
};

}  // namespace

// The frame count is fixed before update() runs, which compares against it. When update() refuses
// its input, construction still succeeds, but nothing has been uploaded.
GlSweepReconBackward::GlSweepReconBackward(const UltrasoundSweep& sweep, const Selection& selection,
                                           const std::vector<FourCorners>& corners)
    : m_frameCount(sweep.size()) {
  update(sweep, selection, corners);
}

GlSweepReconBackward::~GlSweepReconBackward() {
  // The frames' GL images hold views of the layers; GL keeps the storage while a view
  // exists, so the array's own name can go.
  if (m_textureArray != 0 && GL::ContextManager::hasCurrentContext())
    glDeleteTextures(1, &m_textureArray);
}

// Corner 0 is the origin, and corners 1 and 3 end the two edges; corner 2 is not used. The axes
// keep their full edge length, while the normal has unit length, so normal · p + offset is the
// signed distance of p from the frame plane. A frame without area keeps a zero normal instead of
// dividing by zero.
GlSweepReconBackward::FrameInfo GlSweepReconBackward::frameInfo(const FourCorners& corners, bool selected) {
  FrameInfo info;
  const Eigen::Vector3f origin = corners[0].cast<float>();
  const Eigen::Vector3f xAxis = corners[1].cast<float>() - origin;
  const Eigen::Vector3f yAxis = corners[3].cast<float>() - origin;
  Eigen::Vector3f normal = xAxis.cross(yAxis);
  const float length = normal.norm();
  if (length > 0.0f)
    normal /= length;
  info.origin = arr(origin);
  info.selected = selected ? 1.0f : 0.0f;
  info.xAxis = arr(xAxis);
  info.yAxis = arr(yAxis);
  info.normal = arr(normal);
  info.offset = -normal.dot(origin);
  return info;
}

// Averages the distances between the centres of consecutive frames, selected or not. Centres at 0,
// 1 and 3 along a line give (1 + 2) / 2 = 1.5. No frame or a single one gives 0, because the
// divisor is then 1.
double GlSweepReconBackward::meanFrameSpacing(const std::vector<FourCorners>& corners) {
  const size_t n = corners.size();
  double sum = 0.0;
  Eigen::Vector3f previousCentre = Eigen::Vector3f::Zero();
  for (size_t i = 0; i < n; ++i) {
    // In single precision, as the frame records hold the corners.
    const FrameInfo info = frameInfo(corners[i], true);
    const Eigen::Vector3f centre = vec(info.origin) + 0.5f * vec(info.xAxis) + 0.5f * vec(info.yAxis);
    if (i >= 1)
      sum += (centre - previousCentre).norm();
    previousCentre = centre;
  }
  return sum / (n >= 3 ? static_cast<double>(n - 1) : 1.0);
}

// May be called again when poses or the selection change: the records, box and partition are
// rebuilt, but the pixels are not uploaded again. A count that differs from the one at
// construction is logged and leaves the previous state untouched.
void GlSweepReconBackward::update(const UltrasoundSweep& sweep, const Selection& selection,
                                  const std::vector<FourCorners>& corners) {
  if (sweep.size() != m_frameCount) {
    Log::error(kBackwardCategory, "Number of sweep frames appears to have changed. This is not supported.");
    return;
  }
  if (static_cast<int>(corners.size()) != m_frameCount) {
    Log::error(kBackwardCategory, fmt::format("{} frame rectangles given for {} frames.", corners.size(), m_frameCount));
    return;
  }
  create(sweep, corners);
  // A refused sweep leaves the texture name at 0 and m_frameBuffer null, so going on would
  // dereference a null pointer below.
  if (m_textureArray == 0)
    return;

  const int n = m_frameCount;
  // Emptied first because update() can run repeatedly. The box covers the unselected frames too.
  m_boundingBox.setEmpty();
  std::vector<FrameInfo> infos(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // An empty selection means every frame, as everywhere in the renderer.
    infos[i] = frameInfo(corners[i], selection.isSelected(i, Selection::NonePolicy::All));
    for (const Eigen::Vector3d& c : corners[i])
      m_boundingBox.addPoint(c);
  }
  m_meanFrameSpacing = meanFrameSpacing(corners);

  m_frameBuffer->bind();
  m_frameBuffer->allocateBuffer(infos.size() * sizeof(FrameInfo), infos.data());

  // Unselected frames enter the partition as well; only the selected value in their record tells
  // them apart.
  std::vector<int> all(static_cast<size_t>(n));
  std::iota(all.begin(), all.end(), 0);
  // Depth 2 gives 1 + 2 + 4 = 7 planes. The 4 leaves have a front and a back list each, which
  // makes the 8 lists of kListCount; a change of depth must change that constant too.
  m_partition = createPartition(2, infos, corners, all);

  // Breadth first, so that the children of record k are 2k + 1 and 2k + 2.
  std::vector<std::array<float, 4>> nodes;
  // The first kListCount entries hold the end position of each list, counted from the start of the
  // buffer, and the frame numbers follow. With 3 frames in list 0 and 2 in list 1, the entries
  // become 11 and 13: list 0 occupies positions 8 to 10 and list 1 positions 11 and 12.
  std::vector<int> indices(kListCount, 0);
  int list = 0;
  std::deque<const Partition*> queue{m_partition.get()};
  while (!queue.empty()) {
    const Partition* node = queue.front();
    queue.pop_front();
    nodes.push_back(node->plane);
    // An inner node contributes just its plane, as its frames appear again in the lists further
    // down.
    if (node->front && node->back) {
      queue.push_back(node->front.get());
      queue.push_back(node->back.get());
      continue;
    }
    for (const std::vector<int>* frames : {&node->frontFrames, &node->backFrames}) {
      indices.insert(indices.end(), frames->begin(), frames->end());
      if (list < kListCount)
        indices[list] = static_cast<int>(indices.size());
      // The shares can add up to more than 100%, since a frame that crosses a plane is listed on
      // both sides.
      Log::debug(kBackwardCategory, fmt::format("  Partition {}: {}% of all frames", list,
                                        n > 0 ? 100.0 * static_cast<double>(frames->size()) / n : 0.0));
      ++list;
    }
  }

  m_partitionBuffer->bind();
  if (!nodes.empty())
    m_partitionBuffer->allocateBuffer(nodes.size() * sizeof(nodes[0]), nodes.data());
  m_indexBuffer->bind();
  m_indexBuffer->allocateBuffer(indices.size() * sizeof(int), indices.data());
  m_indexBuffer->unbind();
}

void GlSweepReconBackward::create(const UltrasoundSweep& sweep, const std::vector<FourCorners>&) {
  // The buffers are made last, so both being present means that an earlier call ran to its end.
  if (m_frameBuffer && m_textureArray != 0)
    return;
  const int n = sweep.size();
  const GLint limit = maxArrayLayers();
  // Too many frames are logged, an empty sweep is refused silently. Either way clear() leaves the
  // name at 0, which update() checks.
  if (n > limit || n < 1) {
    if (n > limit)
      Log::error("", fmt::format("The number of slices in the sweep ({}) exceeds the maximum allowed size for a "
                                 "texture array ({})",
                                 n, limit));
    clear();
    return;
  }

  // Every frame shares the focus frame's format; a sweep without a focus frame takes its first.
  const int reference = sweep.get(-1) ? -1 : 0;
  GlImage* focus = sweep.gl(reference);
  const MemImage* focusMem = sweep.mem(reference);
  // This format serves both the array and its views, and glTexStorage3D accepts sized formats
  // only.
  const GLenum internalFormat = focus->internalFormat();
  const int width = focusMem->width(), height = focusMem->height();
  const PixelType type = focusMem->pixelType();
  const int channels = focusMem->channels();
  GLenum format = clientFormat(channels);
  if (format == 0) {
    Log::warning("", "The number of channels in the sweep slices is not supported.");
    format = GL_RED;
  }
  const std::array<GLint, 4> swizzle = swizzleFor(channels);

  const TextureStateRestorer restorer;
  GLuint array = 0;
  glGenTextures(1, &array);
  // Stored in the member before anything can throw, so that clear() in the handler below can
  // delete the texture.
  m_textureArray = array;
  try {
    glBindTexture(GL_TEXTURE_2D_ARRAY, array);
    // Texture views can only be made from immutable storage, which glTexStorage3D provides and
    // glTexImage3D does not.
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, internalFormat, width, height, n);
    for (int i = 0; i < n; ++i) {
      const MemImage* frame = sweep.mem(i);
      if (frame->pixelType() != type)
        Log::warning("", "The pixel type of the sweep slices is not consistent. This is not supported.");
      // The size and type come from the frame itself, but the format comes from the reference
      // frame. Frames must therefore have its channel count and must not exceed its width or
      // height, or the upload is a GL error.
      glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, i, frame->width(), frame->height(), 1, format,
                      static_cast<GLenum>(frame->pixelType()), frame->data());
    }
    setSamplingParameters(GL_TEXTURE_2D_ARRAY, swizzle);
    GL::throwOnGlError("GlSweepReconBackward: uploading the frames");

    for (int j = 0; j < n; ++j) {
      GLuint view = 0;
      glGenTextures(1, &view);
      // The name must be fresh from glGenTextures and not yet bound to a target, so the bind comes
      // after this call. The view covers one mip level and the single layer j.
      glTextureView(view, GL_TEXTURE_2D, array, internalFormat, 0, 1, static_cast<GLuint>(j), 1);
      glBindTexture(GL_TEXTURE_2D, view);
      setSamplingParameters(GL_TEXTURE_2D, swizzle);
      // The frame's own GL image takes the view; the temporary leaves with its old texture.
      GlImage temporary(GL::Texture::createFromExisting(GL_TEXTURE_2D, view));
      sweep.gl(j)->swapTexID(temporary);
    }
    GL::throwOnGlError("GlSweepReconBackward: making the frame views");
  } catch (...) {
    // Resets the members that create() tests, so a later update() starts over. The restorer puts
    // the old bindings back after this.
    clear();
    throw;
  }

  m_frameBuffer = std::make_unique<GL::ShaderStorageBuffer>(GL_STATIC_DRAW);
  m_partitionBuffer = std::make_unique<GL::ShaderStorageBuffer>(GL_STATIC_DRAW);
  m_indexBuffer = std::make_unique<GL::ShaderStorageBuffer>(GL_STATIC_DRAW);
}

// Sorts frames by how many of their four corners lie strictly in front of the plane: 4 means front
// only, 0 back only, and 1 to 3 puts the frame in both lists. A corner exactly on the plane counts
// as behind. The lists are cleared first because a node is split again whenever its plane moves.
void GlSweepReconBackward::split(Partition& node, const std::vector<FourCorners>& corners,
                                 const std::vector<int>& frames) {
  node.frontFrames.clear();
  node.backFrames.clear();
  const Eigen::Vector3f normal(node.plane[0], node.plane[1], node.plane[2]);
  for (const int f : frames) {
    int inFront = 0;
    for (const Eigen::Vector3d& c : corners[f])
      if (normal.dot(c.cast<float>()) + node.plane[3] > 0.0f)
        ++inFront;
    if (inFront > 0)
      node.frontFrames.push_back(f);
    if (inFront < 4)
      node.backFrames.push_back(f);
  }
}

// Takes the mean frame normal as plane direction, starts at the centre of the frames' bounding box
// and shifts the plane to balance the two sides. The children then divide the resulting lists in
// the same way until depth reaches 0.
std::unique_ptr<GlSweepReconBackward::Partition> GlSweepReconBackward::createPartition(
    int depth, const std::vector<FrameInfo>& infos, const std::vector<FourCorners>& corners,
    const std::vector<int>& frames) const {
  auto node = std::make_unique<Partition>();
  // A node without frames keeps the zero plane: there is no box and no mean normal to
  // derive one from. Its children are made all the same, so the tree stays full.
  if (!frames.empty()) {
    Eigen::Vector3f lower = Eigen::Vector3f::Constant(std::numeric_limits<float>::max());
    Eigen::Vector3f upper = Eigen::Vector3f::Constant(std::numeric_limits<float>::lowest());
    Eigen::Vector3f normalSum = Eigen::Vector3f::Zero();
    for (const int f : frames) {
      for (const Eigen::Vector3d& c : corners[f]) {
        lower = lower.cwiseMin(c.cast<float>());
        upper = upper.cwiseMax(c.cast<float>());
      }
      Eigen::Vector3f n = vec(infos[f].normal);
      // Turns normals towards positive x so that opposite ones do not cancel in the mean: (0.8,
      // 0.6, 0) and (-0.8, -0.6, 0) add up instead of giving zero.
      if (n.x() <= 0.0f)
        n = -n;
      normalSum += n;
    }
    const float count = static_cast<float>(frames.size());
    Eigen::Vector3f normal = normalSum / count;
    if (normal.norm() > 0.0f)
      normal.normalize();
    const Eigen::Vector3f centre = lower + (upper - lower) / 2.0f;
    node->plane = {normal.x(), normal.y(), normal.z(), -normal.dot(centre)};
    split(*node, corners, frames);

    // Ranges from -1, all frames behind, to 1, all in front. Of 10 frames, 7 in front and 3 behind
    // give 0.4.
    const auto imbalance = [&] {
      return (static_cast<float>(node->frontFrames.size()) - static_cast<float>(node->backFrames.size())) / count;
    };
    // Lies between 1, where no frame crosses the plane, and 2, where all do. With 5 of 10 frames
    // crossing it is 1.5, and the plane stays at the box centre.
    const float straddle = static_cast<float>(node->frontFrames.size() + node->backFrames.size()) / count;
    if (straddle < 1.5f) {
      // Shift the plane along its normal until both sides hold about as many frames:
      // secant steps anchored at the first split.
      const float d0 = node->plane[3];
      const float a0 = imbalance();
      const float diagonal = (upper - lower).norm();
      // Too many frames in front make the imbalance positive and lower the offset, which leaves
      // fewer corners in front. An imbalance of 0.4 and a diagonal of 100 lower it by 10.
      node->plane[3] = d0 - 0.25f * a0 * diagonal;
      split(*node, corners, frames);
      float a = imbalance();
      // At most four corrections are made, ending early once the sides differ by less than a tenth
      // of the frames. A first split that was already even skips the loop.
      for (int step = 0; step < 4 && std::abs(a) >= 0.1f; ++step) {
        // Equal imbalance at both ends means the shift changed nothing: a further secant
        // step would divide by zero. The split in hand stands.
        if (a == a0)
          break;
        // Finds where the line through the first and the latest split reaches zero imbalance. With
        // d0 = -50 and a0 = 0.4, a latest offset of -60 with imbalance 0.2 gives -50 + 0.4 * 10 /
        // -0.2 = -70.
        const float d = d0 + a0 * (d0 - node->plane[3]) / (a - a0);
        if (!std::isfinite(d))
          break;
        // The plane and its lists must change together; the breaks above come before this
        // assignment, so they leave a matching pair.
        node->plane[3] = d;
        split(*node, corners, frames);
        a = imbalance();
      }
    }
  }
  // A frame that crosses the plane goes down both branches and can therefore end up in several
  // leaf lists.
  if (depth >= 1) {
    node->front = createPartition(depth - 1, infos, corners, node->frontFrames);
    node->back = createPartition(depth - 1, infos, corners, node->backFrames);
  }
  return node;
}

std::unique_ptr<GlSweepReconBackward::Partition> GlSweepReconBackward::createEmptyPartition(
    int depth, const std::vector<int>& frames) const {
  auto node = std::make_unique<Partition>();
  if (depth <= 0) {
    node->frontFrames = frames;
    node->backFrames = frames;
  } else {
    node->front = createEmptyPartition(depth - 1, frames);
    node->back = createEmptyPartition(depth - 1, frames);
  }
  return node;
}

// Resets the two members that create() tests, so that its next call uploads everything again.
// Deleting the texture needs a current context; without one the name is merely forgotten.
void GlSweepReconBackward::clear() {
  m_frameBuffer.reset();
  if (m_textureArray != 0 && GL::ContextManager::hasCurrentContext())
    glDeleteTextures(1, &m_textureArray);
  m_textureArray = 0;
}

}  // namespace Velkaron::US
