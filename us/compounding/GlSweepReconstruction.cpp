/*
 * Draws what a tracked ultrasound sweep shows on an arbitrary slice plane, straight from its
 * frames and without building a volume first. setSweep() gathers frame corners, GL images and the
 * selection in a component kept on the sweep; setSweeps() first merges several sweeps into one
 * owned here. renderSlice() then either hands over to drawBackward(), or lets updateParallel() and
 * updateOrthogonal() prepare off-screen targets and intersection lines, which drawOrthogonal() and
 * drawParallel() put on screen. Nothing is drawn until a sweep with frames is set, and because
 * only its raw pointer is stored, a caller's sweep must outlive its use here.
 */
#include "us/compounding/GlSweepReconstruction.h"

#include "sdk/core/Log.h"
#include "sdk/core/Plane.h"
#include "sdk/core/Slice.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/DeformationInclude.h"
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlMask.h"
#include "sdk/gl/GlProgramIncludeManager.h"
#include "sdk/gl/GlUtils.h"
#include "sdk/gl/InstanceManagerBase.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/Texture.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/gl/ViewState.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/compounding/GlSweepReconBackward.h"
#include "us/compounding/MaskDistanceMapComponent.h"
#include "us/compounding/OrthogonalStrips.h"
#include "us/compounding/SweepReconDirectComponent.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <string>

namespace Velkaron::US {

namespace {

constexpr const char* kReconstructionCategory = "GlSweepReconstruction";

/// The caches live on the sweep, which the renderer otherwise only reads.
DataComponentList& componentsOf(const UltrasoundSweep& sweep) {
  // The cast is valid only because sweeps are created as non-const objects; changing one that was
  // itself defined const would be undefined behaviour.
  return const_cast<UltrasoundSweep&>(sweep).components();
}

/// The frame that stands for all (its includes, its format): the focus frame
/// (SharedImageSet::focusFrame). Only called for sweeps with frames.
SharedImage& referenceFrame(const UltrasoundSweep& sweep) {
  return *sweep.get(-1);
}

/// Frames in use: the selected ones; an empty selection means every frame.
bool inUse(const Selection& selection, int frame) {
  return selection.isSelected(frame, Selection::NonePolicy::All);
}

// Corner 2 lies diagonally opposite corner 0, yet the cross product still points along x cross y:
// with c[2] - c[0] = x + y, x cross (x + y) equals x cross y. Collinear corners give the zero
// vector instead of a NaN, which parallelFacingWeight() then rejects because its dot product is 0.
Eigen::Vector3d frameNormal(const GlSweepReconstruction::FourCorners& c) {
  const Eigen::Vector3d n = (c[1] - c[0]).cross(c[2] - c[0]);
  const double length = n.norm();
  return length > 0.0 ? Eigen::Vector3d(n / length) : Eigen::Vector3d::Zero();
}

/// Builds a program on first use; a failure is logged and tried again next time.
std::unique_ptr<GlProgramIncludeManager> makeProgram(const std::string& vertex, const std::string& fragment) {
  // A null result leaves the caller's member empty, so the caller returns without drawing and
  // comes back here at its next draw. The exception must not get out, since this runs in the
  // middle of rendering.
  try {
    return std::make_unique<GlProgramIncludeManager>(
        GL::Program::createVertexFragment(vertex, fragment, {}, GL::Program::compileNow), 10);
  } catch (const std::exception& e) {
    Log::error(kReconstructionCategory, e.what());
    return nullptr;
  }
}

}  // namespace

// Both vertex buffers are streaming ones because their contents are replaced again and again
// within one draw: once per strip in drawOrthogonal() and once per frame in
// updateParallelDrawSlices().
GlSweepReconstruction::GlSweepReconstruction()
    : m_vertexBuffer(std::make_unique<GL::VertexBuffer>(GL_STREAM_DRAW)),
      m_sampler(std::make_unique<GL::Sampler>()),
      m_parallelVertices(std::make_unique<GL::VertexBuffer>(GL_STREAM_DRAW)) {}

// Defined here, where the types held by the unique_ptr members are complete, as their deletion
// requires.
GlSweepReconstruction::~GlSweepReconstruction() = default;

// -- sweeps ------------------------------------------------------------------------------

void GlSweepReconstruction::setSweep(const UltrasoundSweep* sweep, const Selection* selection) {
  // The new pointer is stored before the combined sweep is released, so m_sweep does not point at
  // a destroyed object. Both component pointers lead into the component list of the previous sweep
  // and are dropped for the same reason. A null sweep stops after this reset, which leaves the
  // object empty.
  m_sweep = sweep;
  m_combinedSweep.reset();
  m_sweepBoundaries.clear();
  m_directComponent = nullptr;
  m_distanceMapComponent = nullptr;
  if (!sweep)
    return;

  DataComponentList& components = componentsOf(*sweep);
  m_directComponent = components.getOrCreate<SweepReconDirectComponent>();
  SweepReconDirectComponent& direct = *m_directComponent;

  const int n = sweep->size();
  // The old frame count has to be compared before the resize below, which would make the two sizes
  // equal and hide the change.
  bool geometryChanged = n != static_cast<int>(direct.frameTextures.size());
  direct.corners.resize(static_cast<size_t>(n));
  direct.frameTextures.resize(static_cast<size_t>(n));

  if (n > 0) {
    // Every frame is taken to have frame 0's size.
    const Eigen::Vector3d extent = sweep->descriptor(0).extent();
    const double hx = 0.5 * extent.x(), hy = 0.5 * extent.y();
    // The automatic limit is a fifth of the larger half extent. A frame of 40 by 60 mm has half
    // extents of 20 and 30 mm, so the limit becomes 6 mm.
    m_effectiveMaxDistance = m_automaticMaxDistance ? 0.2 * std::max(hx, hy) : m_maxDistance;
    for (int i = 0; i < n; ++i) {
      const Slice frame(sweep->matrixToWorld(i), hx, hy);
      for (int k = 0; k < 4; ++k) {
        // Each corner is compared with the stored one before it overwrites it. The comparison is
        // exact on purpose: even a tiny change of pose makes the cached intersection lines and the
        // backward data out of date.
        const Eigen::Vector3d corner = frame.corner(k);
        if (corner != direct.corners[i][k])
          geometryChanged = true;
        direct.corners[i][k] = corner;
      }
      direct.frameTextures[i] = sweep->gl(i);
    }
  }

  // Without an explicit selection the sweep's own one applies. The copy in the component is what
  // all drawing methods read, so a later change to the caller's selection has no effect until
  // setSweep() is called again.
  const Selection use = selection ? *selection : sweep->selection();
  const bool selectionChanged = use != direct.selection;
  direct.selection = use;

  auto* backward = components.get<GlSweepReconBackward>();
  if (geometryChanged || selectionChanged) {
    // A zero normal matches no slice with a proper normal, so this forces updateOrthogonal() to
    // intersect again even when the slice itself has not moved.
    direct.cachedSliceCenter.setZero();
    direct.cachedSliceNormal.setZero();
    if (backward)
      backward->setNeedsUpdate(true);
  }
  if (backward && backward->needsUpdate() && m_mode == Backward) {
    backward->update(*sweep, direct.selection, direct.corners);
    backward->setNeedsUpdate(false);
  }
  // The distance map is only marked as outdated here; updateMdmc() does the work at the next
  // renderSlice(), so several calls in a row cost one update.
  m_refreshDistanceMap = true;
}

void GlSweepReconstruction::setSweeps(const std::vector<const UltrasoundSweep*>& sweeps) {
  // Null entries are dropped first, so the cases below depend only on real sweeps. With one left,
  // that sweep is used directly with its own selection and no combined sweep is made.
  std::vector<const UltrasoundSweep*> valid;
  std::copy_if(sweeps.begin(), sweeps.end(), std::back_inserter(valid), [](const auto* s) { return s != nullptr; });
  if (valid.empty()) {
    setSweep(nullptr, nullptr);
    return;
  }
  if (valid.size() == 1) {
    setSweep(valid.front(), nullptr);
    return;
  }

  auto combined = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>("");
  std::vector<int> boundaries;
  for (size_t k = 0; k < valid.size(); ++k) {
    const UltrasoundSweep& sweep = *valid[k];
    int added = 0;
    for (int j = 0; j < sweep.size(); ++j) {
      if (!inUse(sweep.selection(), j))
        continue;
      // The combined frame shares the sweep's GL image: no pixels are copied.
      combined->add(std::make_shared<SharedImage>(sweep.get(j)->sharedGl()));
      // One pose is added for each frame, in the same order and under the same condition, so that
      // frame i and pose i of the combined sweep belong together.
      tracking->add(sweep.matrix(j));
      ++added;
    }
    // A boundary is the index of the last frame before the sweep just added. With 5 frames from
    // the first sweep and 3 from the second, the size is 8 and the boundary 8 - 3 - 1 = 4, so
    // frames 4 and 5 come from different sweeps. A sweep that added no frames gets no entry.
    if (k >= 1 && added > 0)
      boundaries.push_back(combined->size() - added - 1);
  }
  combined->addTracking(std::move(tracking));
  combined->setUseTimestamps(false);
  if (combined->size() > 0)
    combined->setMask(valid.front()->get(-1) ? valid.front()->get(-1)->sharedMask() : nullptr);

  // Unselected frames were already left out during merging, so every frame of the combined sweep
  // counts as selected.
  const Selection all = Selection::fromAll(combined->size());
  setSweep(combined.get(), &all);
  // Ownership and boundaries are stored only after setSweep(), because that call resets both
  // members. Moving the unique_ptr does not move the sweep, so the m_sweep pointer taken inside
  // setSweep() stays valid.
  m_combinedSweep = std::move(combined);
  m_sweepBoundaries = std::move(boundaries);
}

// -- settings ----------------------------------------------------------------------------

void GlSweepReconstruction::setMode(Mode mode) {
  if (mode == m_mode)
    return;
  // Backward mode reads its frame records, partition and index lists from shader storage buffers,
  // which need OpenGL 4.3. On refusal the previous mode stays in force.
  if (mode == Backward && !GL::ContextManager::get().hasOpenGL43()) {
    Log::error("", "On-the-fly backward compounding not supported on this device. Required: OpenGL 4.3 or greater.");
    return;
  }
  m_mode = mode;
}

void GlSweepReconstruction::setNearestNeighbor(bool nearest) {
  if (nearest == m_nearestNeighbor)
    return;
  m_nearestNeighbor = nearest;
  // The sampler serves every drawing mode, so one change here covers them all. Backward mode also
  // compiles its shader differently for nearest neighbour, through the NEAREST define in
  // drawBackward().
  const GLenum filter = nearest ? GL_NEAREST : GL_LINEAR;
  m_sampler->setFiltering(filter, filter);
}

void GlSweepReconstruction::setEncodeDistToBorder(bool encode) {
  if (encode == m_encodeDistToBorder)
    return;
  m_encodeDistToBorder = encode;
  m_refreshDistanceMap = true;
}

void GlSweepReconstruction::setMaxDistance(double distance) {
  // Zero and negative distances both select the automatic limit. The stored distance is then set
  // to 0 so that no earlier manual value lingers; the limit itself is worked out in setSweep()
  // from the frame size.
  m_automaticMaxDistance = distance <= 0.0;
  m_maxDistance = m_automaticMaxDistance ? 0.0 : distance;
}

// -- drawing -----------------------------------------------------------------------------

void GlSweepReconstruction::renderSlice(const GL::ViewState& view, const Slice& slice) {
  if (!m_sweep || m_sweep->size() == 0)
    return;
  DisplayOptions2d options;
  // A normalized window of 1 and level of 0.5 show the full value range unchanged:
  // setDisplayArguments() turns them into scale 1 / 1 = 1 and shift 0.5 - 0.5 / 1 = 0. The
  // conversion to original values is needed because the options hold window and level in those
  // units.
  const auto [window, level] = GlUtils::windowLevelNormalizedToOriginal(referenceFrame(*m_sweep).descriptor(), 1.0, 0.5);
  options.setWindow(window);
  options.setLevel(level);
  renderSlice(view, slice, options);
}

void GlSweepReconstruction::renderSlice(const GL::ViewState& view, const Slice& slice,
                                        const DisplayOptions2d& options) {
  if (!m_sweep || m_sweep->size() == 0)
    return;
  if (m_refreshDistanceMap)
    updateMdmc();
  if (m_mode == Backward) {
    drawBackward(view, slice, options);
    return;
  }
  // Both updates come before blending is turned on below. updateParallel() writes to
  // floating-point targets in which the nearest frame must replace farther ones; blending would
  // mix their values. updateOrthogonal() only computes lines and touches no GL state. Each method
  // checks the mode itself, so only the passes that belong to the current mode do any work.
  updateParallel(view, slice, options);
  updateOrthogonal(slice);
  // The caller's blending state comes back afterwards.
  const GL::StateGuard guard{GL::StateGuard::States(GL::StateGuard::State::Blend)};
  glEnable(GL_BLEND);
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  // The strips are drawn first, so that in Both mode the parallel image is blended over them.
  drawOrthogonal(view, slice, options);
  drawParallel(options);
}

void GlSweepReconstruction::updateMdmc() {
  // Without a mask or without distance encoding the pointer is cleared, and the draw methods then
  // compile their shaders without HAS_DISTANCE_MAP.
  if (m_sweep && m_encodeDistToBorder && m_sweep->mask(-1)) {
    m_distanceMapComponent = componentsOf(*m_sweep).getOrCreate<detail::MaskDistanceMapComponent>();
    m_distanceMapComponent->update(*m_sweep);
  } else {
    m_distanceMapComponent = nullptr;
  }
  m_refreshDistanceMap = false;
}

void GlSweepReconstruction::updateOrthogonal(const Slice& slice) {
  if (!m_sweep || !m_directComponent || (m_mode != Orthogonal && m_mode != Both))
    return;
  SweepReconDirectComponent& direct = *m_directComponent;
  const Eigen::Vector3d centre = slice.center();
  const Eigen::Vector3d normal = slice.normal();
  // The intersection is skipped only for exactly the same plane. The cache lives on the sweep, so
  // setSweep() must clear it when corners or selection change, as this test sees neither.
  if (centre == direct.cachedSliceCenter && normal == direct.cachedSliceNormal)
    return;
  direct.cachedSliceCenter = centre;
  direct.cachedSliceNormal = normal;
  OrthogonalStrips::intersect(direct.corners, direct.selection, slice, direct.lines);
}

const Mask* GlSweepReconstruction::drawnMask() const {
  // The default mask stands in only when the sweep has no mask. A chosen mask without a GL
  // counterpart counts as no mask, so sweepProgram() and setIncludeArguments() can use glMask()
  // unchecked; both ask here and therefore agree on whether the mask include is present.
  const Mask* mask = m_sweep->mask(-1) ? m_sweep->mask(-1) : m_defaultMask.get();
  return mask && mask->glMask() ? mask : nullptr;
}

std::shared_ptr<GL::Program> GlSweepReconstruction::sweepProgram(GlProgramIncludeManager& programs,
                                                                const std::string& defines) const {
  std::vector<GL::ProgramInclude> includes;
  if (const Mask* mask = drawnMask())
    includes.push_back({mask->glMask(), GlProgramIncludeManager::maskName});
  const std::shared_ptr<Deformation> deformation = m_sweep->deformation(-1);
  if (!deformation)
    return programs.getProgram(includes, defines);
  // The include list stores the address of this local object, so getProgram() has to run before it
  // goes out of scope. That is why the case with a deformation has its own return.
  const DeformationInclude include(*deformation, &referenceFrame(*m_sweep));
  includes.push_back({&include, DeformationInclude::deformName});
  return programs.getProgram(includes, defines);
}

int GlSweepReconstruction::setIncludeArguments(GL::Program& program) const {
  // Counts the texture units taken by the includes. The deformation goes first and the mask starts
  // at the unit after it, so the two do not overwrite each other's bindings. Callers place their
  // own textures beyond the returned count.
  int units = 0;
  if (const std::shared_ptr<Deformation> deformation = m_sweep->deformation(-1))
    units += deformation->setIncludeArguments(program, &referenceFrame(*m_sweep), DeformationInclude::deformName);
  if (const Mask* mask = drawnMask())
    units += mask->glMask()->setIncludeArguments(program, GlProgramIncludeManager::maskName, units);
  return units;
}

void GlSweepReconstruction::setDisplayArguments(GL::Program& program, const DisplayOptions2d& options,
                                                int unit) const {
  auto [window, level] = GlUtils::windowLevelOriginalToNormalized(referenceFrame(*m_sweep).descriptor(), options.window(),
                                                                  options.level());
  // A zero window would divide by zero: it shows a step at the level instead.
  if (std::abs(window) < 1e-12)
    window = window < 0.0 ? -1e-12 : 1e-12;
  // Used as value * scale + shift, these two map the level to 0.5 and a span of one window to a
  // span of 1. With window 0.5 and level 0.5, scale is 2 and shift is -0.5, so 0.25 becomes 0 and
  // 0.75 becomes 1.
  program.setArgument("shift", static_cast<float>(0.5 - level / window));
  program.setArgument("scale", static_cast<float>(1.0 / window));
  program.setArgument("invert", options.invert());
  program.setArgument("gamma", static_cast<float>(options.gamma()));
  program.setArgument("alpha", static_cast<float>(options.alpha()));
  program.setArgument("maskRenderingMode", options.maskRenderingMode());
  program.setArgument("maskRenderingColor", options.maskRenderingColor());
  program.setArgument("useColormap", options.colormap() ? 1 : 0);
  // The colour map gets its unit even when there is none to bind. Left at the default of unit 0,
  // its sampler could share a unit with a sampler of another type, and GL refuses to draw in that
  // case.
  program.setArgument("colormap", unit);
  if (options.colormap())
    options.colormap()->bind(unit);
}

void GlSweepReconstruction::drawOrthogonal(const GL::ViewState& view, const Slice& slice,
                                           const DisplayOptions2d& options) {
  if (!m_sweep || !m_directComponent || (m_mode != Orthogonal && m_mode != Both))
    return;
  const SweepReconDirectComponent& direct = *m_directComponent;
  if (direct.lines.frames.empty())
    return;
  if (!m_orthogonalProgram)
    m_orthogonalProgram = makeProgram("VelkaronUS/SweepReconOrthogonal.vert", "VelkaronUS/SweepReconOrthogonal.frag");
  if (!m_orthogonalProgram)
    return;

  SharedImage& focus = referenceFrame(*m_sweep);
  GlImage* distanceMap = m_distanceMapComponent && m_distanceMapComponent->distanceMap()
                             ? m_distanceMapComponent->distanceMap()->gl()
                             : nullptr;
  // Each combination of defines selects its own variant of the shader. The distance map counts
  // only if its component exists and holds a map; distance encoding can be on without it.
  std::string defines;
  if (distanceMap)
    defines += "#define HAS_DISTANCE_MAP\n";
  if (m_encodeDistToBorder)
    defines += "#define ENCODE_DISTANCE\n";
  if (m_encodeAngleInformation)
    defines += "#define ENCODE_ANGLE_INFO\n";
  std::shared_ptr<GL::Program> program;
  // A variant can still fail to build after makeProgram() has succeeded, because masks,
  // deformations and defines bring in further source. Fetching it before any GL state changes
  // means that the early return leaves nothing to undo.
  try {
    program = sweepProgram(*m_orthogonalProgram, defines);
  } catch (const std::exception& e) {
    Log::error(kReconstructionCategory, e.what());
    return;
  }
  const GL::StateGuard guard(GL::StateGuard::States(GL::StateGuard::State::Program) | GL::StateGuard::State::Bindings);
  program->enable();

  // Units: the mask include's first, then the two frames, the distance map and the colour
  // map, each on a unit of its own.
  const int u = setIncludeArguments(*program) + 1;
  // With neither mask nor deformation u is 1: the two frames use units 1 and 2, the distance map 3
  // and the colour map 4.
  const int distanceUnit = u + 2;
  const int colormapUnit = u + 3;
  program->setArgument("u_projectionMatrix", view.projectionMatrix());
  program->setArgument("u_viewMatrix", view.modelViewMatrix());
  program->setArgument("img1", u);
  program->setArgument("img2", u + 1);
  program->setArgument("nearestNeighbor", m_nearestNeighbor);
  program->setArgument("frameChannels", focus.descriptor().channels());
  // Distance encoding has two sources: the precomputed map if there is one, otherwise the frame's
  // size in mm, which scales texture coordinates to lengths. As elsewhere, frame 0's size stands
  // for all frames.
  if (m_encodeDistToBorder) {
    if (distanceMap) {
      distanceMap->bind(distanceUnit);
      program->setArgument("distanceMap", distanceUnit);
    } else {
      const Eigen::Vector3d extent = m_sweep->descriptor(0).extent();
      program->setArgument("texToMm", Eigen::Vector2f(static_cast<float>(extent.x()), static_cast<float>(extent.y())));
    }
  }
  setDisplayArguments(*program, options, colormapUnit);

  // This allocates room for six vertices. The positions are placeholders that each strip
  // overwrites, while the texture coordinates stay the same for all strips: the first runs from
  // frame1 to frame2, the second from the a side to the b side.
  const std::vector<Eigen::Vector3f> zeros(6, Eigen::Vector3f::Zero());
  const std::vector<Eigen::Vector2f> fanCoords = {{0.5f, 0.5f}, {0.0f, 0.0f}, {1.0f, 0.0f},
                                                  {1.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, 0.0f}};
  m_vertexBuffer->setData(zeros, fanCoords);
  m_sampler->bind(u);
  m_sampler->bind(u + 1);

  const Eigen::Vector3d sliceNormal = slice.normal();
  // Strips are derived anew at each draw from the cached lines, so the distance limit and the
  // sweep boundaries can change without intersecting the frames again.
  OrthogonalStrips::strips(direct.lines, {m_effectiveMaxDistance, m_automaticMaxDistance, &m_sweepBoundaries}, m_strips);
  for (const OrthogonalStrips::Strip& strip : m_strips) {
    const int f = strip.frame1;
    const int g = strip.frame2;
    direct.frameTextures[f]->bind(u);
    direct.frameTextures[g]->bind(u + 1);
    program->setArgument("layer1", f);
    program->setArgument("layer2", g);
    if (m_encodeAngleInformation) {
      // The absolute dot product of the two normals is the cosine of the angle between frame and
      // slice: 1 when parallel, 0 when perpendicular. Taking the absolute value makes it
      // independent of which way either normal points.
      program->setArgument("angle1", static_cast<float>(std::abs(sliceNormal.dot(frameNormal(direct.corners[f])))));
      program->setArgument("angle2", static_cast<float>(std::abs(sliceNormal.dot(frameNormal(direct.corners[g])))));
    }
    // These attributes are set once for the whole strip rather than per vertex, so every vertex
    // sees the texture coordinates of all four ends. The order a1, a2, b2, b1 follows the rim of
    // the fan, hence B2 before B1.
    glVertexAttrib4d(2, strip.tcA1.x(), strip.tcA1.y(), strip.tcA2.x(), strip.tcA2.y());
    glVertexAttrib4d(3, strip.tcB2.x(), strip.tcB2.y(), strip.tcB1.x(), strip.tcB1.y());
    // The fan starts at the mean of the four ends and repeats a1 to close the rim, giving four
    // triangles. Since the four ends need not lie in one plane, this treats both diagonals alike,
    // whereas two triangles would favour one.
    const Eigen::Vector3d centre = 0.5 * (0.5 * (strip.a1 + strip.b1) + 0.5 * (strip.a2 + strip.b2));
    const std::array<Eigen::Vector3f, 6> positions = {centre.cast<float>(),   strip.a1.cast<float>(),
                                                      strip.a2.cast<float>(), strip.b2.cast<float>(),
                                                      strip.b1.cast<float>(), strip.a1.cast<float>()};
    // Only the positions at the start of the buffer are replaced: six vectors of three floats, 72
    // bytes. The texture coordinates behind them stay as uploaded before the loop.
    m_vertexBuffer->glBufferSubDataImpl(GL_ARRAY_BUFFER, 0, sizeof(positions), positions.data());
    m_vertexBuffer->draw(GL::Primitive::TriangleFan);
  }

  // A bound sampler overrides the filter settings of whatever texture is later bound to that unit,
  // so it must not stay behind after the draw.
  m_sampler->unbind(u);
  m_sampler->unbind(u + 1);
  for (const int unit : {u, u + 1, distanceUnit, colormapUnit}) {
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  program->unbindImages(false);
  program->disable();
}

void GlSweepReconstruction::drawBackward(const GL::ViewState& view, const Slice& slice,
                                         const DisplayOptions2d& options) {
  if (!m_sweep || !m_directComponent)
    return;
  const SweepReconDirectComponent& direct = *m_directComponent;
  DataComponentList& components = componentsOf(*m_sweep);
  // The GPU data is built on the first backward draw and then stays on the sweep. Other modes
  // therefore never pay for uploading all frames into the array.
  auto* backward = components.get<GlSweepReconBackward>();
  if (!backward) {
    backward = static_cast<GlSweepReconBackward*>(
        components.add(std::make_unique<GlSweepReconBackward>(*m_sweep, direct.selection, direct.corners)));
  }
  // No array exists when create() refused the sweep, for instance because it has more frames than
  // an array may have layers.
  if (backward->textureArray() == 0)
    return;

  GlImage* distanceMap = m_distanceMapComponent && m_distanceMapComponent->distanceMap()
                             ? m_distanceMapComponent->distanceMap()->gl()
                             : nullptr;
  // An unset thickness follows from the frame spacing: centres 0.4 mm apart on average give 1.75 *
  // 0.4 = 0.7 mm, so neighbouring frames overlap a little and leave no gaps at regular spacing.
  const double thickness = m_thickness > 0.0 ? m_thickness : 1.75 * backward->meanFrameSpacing();

  std::vector<Eigen::Vector3f> corners;
  for (int k = 0; k < 4; ++k)
    corners.push_back(slice.corner(k).cast<float>());
  const GL::StateGuard guard(0x1ffu);
  GL::VertexBuffer vertices(GL_STATIC_DRAW);
  // The world corners are passed twice, as positions and as the second attribute, so that a world
  // position can be interpolated across the slice.
  vertices.setData(corners, corners);

  if (!m_backwardProgram)
    m_backwardProgram = makeProgram("VelkaronLib/GL/GlReduction.vert", "VelkaronUS/SweepReconBackward.frag");
  if (!m_backwardProgram)
    return;
  std::string defines;
  if (m_nearestNeighbor)
    defines += "#define NEAREST\n";
  if (distanceMap)
    defines += "#define HAS_DISTANCE_MAP\n";
  std::shared_ptr<GL::Program> program;
  try {
    program = sweepProgram(*m_backwardProgram, defines);
  } catch (const std::exception& e) {
    Log::error(kReconstructionCategory, e.what());
    return;
  }
  program->enable();

  // Units: the mask include's first, then the frame array, the distance map and the colour
  // map, each on a unit of its own.
  const int u = setIncludeArguments(*program) + 1;
  program->bindBuffer("_frameInfoData", *backward->frameBuffer());
  program->bindBuffer("_partitionInfoData", *backward->partitionBuffer());
  program->bindBuffer("_indexData", *backward->indexBuffer());
  glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(u));
  glBindTexture(GL_TEXTURE_2D_ARRAY, backward->textureArray());
  m_sampler->bind(u);

  program->setArgument("_projectionMatrix", view.modelViewProjectionMatrix());
  program->setArgument("llf", backward->boundingBox().min());
  program->setArgument("urb", backward->boundingBox().max());
  program->setArgument("images", u);
  program->setArgument("viewDirection", Eigen::Vector3d(-slice.normal()));
  program->setArgument("frameThickness", thickness);
  if (distanceMap) {
    distanceMap->bind(u + 1);
    program->setArgument("distanceMap", u + 1);
  } else {
    const Eigen::Vector3d extent = m_sweep->descriptor(0).extent();
    program->setArgument("texToMm", Eigen::Vector2f(static_cast<float>(extent.x()), static_cast<float>(extent.y())));
  }
  program->setArgument("nearestNeighbor", m_nearestNeighbor);
  setDisplayArguments(*program, options, u + 2);

  vertices.draw(GL::Primitive::TriangleFan);

  m_sampler->unbind(u);
  // The frame array was bound to the array target, which has a binding of its own on each unit.
  // Binding 0 to GL_TEXTURE_2D, as for the other two units, would not release it.
  glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(u));
  glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
  for (const int unit : {u + 1, u + 2}) {
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  program->unbindImages(true);
  program->disable();
}

// -- parallel mode ------------------------------------------------------------------------

namespace {

/// Frames farther from the plane than this (all corners on one side) are left out.
constexpr double kParallelMaxDistance = 10.0;
/// Frames whose normal is tilted against the plane's by 60 degrees or more are left out.
constexpr float kParallelMinFacing = 0.5f;
// Counts all frames of the sweep, selected or not; parallelApplies() turns the parallel pass off
// for shorter sweeps.
constexpr int kParallelFrameCountMinimum = 8;

/// Whether frame `c` takes part in the parallel pass for the plane, and its facing weight.
std::optional<float> parallelFacingWeight(const GlSweepReconstruction::FourCorners& c, const Geometry::Plane& plane) {
  const float r = static_cast<float>(frameNormal(c).dot(plane.normal()));
  if (std::abs(r) <= kParallelMinFacing)
    return std::nullopt;
  // Corners on both sides mean the frame cuts the plane, and corners on neither side mean it lies
  // in it; such frames are kept however far their corners reach. Distances of 12, 13, 14 and 15 mm
  // are all on one side with the nearest beyond 10, so that frame is left out, while -3 and 20 mm
  // in one frame keep it.
  bool below = false, above = false;
  double nearest = std::numeric_limits<double>::infinity();
  for (const Eigen::Vector3d& corner : c) {
    const double d = plane.signedDistanceToPoint(corner);
    below |= d < 0.0;
    above |= d > 0.0;
    nearest = std::min(nearest, std::abs(d));
  }
  const bool crossesOrLiesIn = (below && above) || (!below && !above);
  if (!crossesOrLiesIn && nearest > kParallelMaxDistance)
    return std::nullopt;
  // Rescales the facing from just above 0.5 up to 1 into 0 to 1 and keeps its sign: r = 0.75 gives
  // 0.5, r = 1 gives 1 and r = -0.75 gives -0.5. The weight thus fades to 0 at the 60 degree limit
  // instead of jumping.
  return r > 0.0f ? 2.0f * (r - 0.5f) : 2.0f * (r + 0.5f);
}

}  // namespace

bool GlSweepReconstruction::parallelApplies() const {
  return m_sweep && m_directComponent && (m_mode == Parallel || m_mode == Both) &&
         m_directComponent->frameTextures.size() >= 2 &&
         m_directComponent->corners.size() >= static_cast<size_t>(kParallelFrameCountMinimum);
}

void GlSweepReconstruction::updateParallel(const GL::ViewState& view, const Slice& slice,
                                           const DisplayOptions2d& options) {
  if (!parallelApplies())
    return;
  if (!m_parallelProgram)
    m_parallelProgram = makeProgram("VelkaronUS/SweepReconParallel.vert", "VelkaronUS/SweepReconParallelDist.frag");
  if (!m_parallelProgram)
    return;
  std::shared_ptr<GL::Program> program;
  try {
    program = sweepProgram(*m_parallelProgram, {});
  } catch (const std::exception& e) {
    Log::error(kReconstructionCategory, e.what());
    return;
  }

  std::array<GLint, 4> viewport{};
  glGetIntegerv(GL_VIEWPORT, viewport.data());
  const int w = viewport[2], h = viewport[3];
  // The targets match the viewport pixel for pixel, so a change of size discards all five. Numbers
  // 0 and 1 hold the front pass, 2 and 3 the back pass, and 4 is the depth buffer used by both.
  if (!m_parallelTargets.empty() && (m_parallelTargets[0]->width() != w || m_parallelTargets[0]->height() != h))
    m_parallelTargets.clear();
  if (m_parallelTargets.empty()) {
    for (int k = 0; k < 4; ++k)
      m_parallelTargets.push_back(std::make_unique<GlImage>(PixelType::Float, w, h, 1, 4, GL_RGBA32F));
    m_parallelTargets.push_back(std::make_unique<GlImage>(PixelType::UShort, w, h, 1, 1, GL_DEPTH_COMPONENT16));
  }
  if (!m_framebuffer)
    m_framebuffer = std::make_unique<GL::Framebuffer>();

  const GL::StateGuard bound = m_framebuffer->guardedBind();
  const GL::StateGuard kept(GL::StateGuard::State::Program | GL::StateGuard::State::Bindings);
  glViewport(0, 0, w, h);
  m_framebuffer->attach(m_parallelTargets[0]->texture(), 0);
  m_framebuffer->attach(m_parallelTargets[1]->texture(), 1);
  m_framebuffer->attach(m_parallelTargets[4]->texture(), GL_DEPTH_ATTACHMENT);
  m_framebuffer->setDrawBuffers();
  const bool depthTestWasOn = glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
  // Frames up to 10 mm away lie beyond the near and far planes of a slice's thin view
  // volume; the fragment depth is the distance to the plane, so nothing is clipped by depth.
  const bool depthClampWasOn = glIsEnabled(GL_DEPTH_CLAMP) == GL_TRUE;
  glEnable(GL_DEPTH_CLAMP);
  glEnable(GL_DEPTH_TEST);
  // With the distance to the plane as depth, a cleared depth of 1 and GL_LESS, the frame nearest
  // to the plane wins at each pixel, whatever the drawing order. Depth writes must be on before
  // glClear(), which would otherwise leave the depth buffer untouched.
  glDepthFunc(GL_LESS);
  glDepthMask(GL_TRUE);
  std::array<GLfloat, 4> previousClear{};
  glGetFloatv(GL_COLOR_CLEAR_VALUE, previousClear.data());
  glClearColor(0, 0, 0, 0);
  glClearDepth(1.0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

  program->enable();
  const int u = setIncludeArguments(*program) + 1;
  program->setArgument("u_projectionMatrix", view.projectionMatrix());
  program->setArgument("u_viewMatrix", view.modelViewMatrix());
  program->setArgument("img", u);
  m_sampler->bind(u);
  program->setArgument("u_position", slice.center());
  program->setArgument("u_normal", slice.normal());
  program->setArgument("maskRenderingMode", options.maskRenderingMode());
  program->setArgument("maskRenderingColor", options.maskRenderingColor());
  program->setArgument("frameChannels", referenceFrame(*m_sweep).descriptor().channels());
  program->setArgument("nearestNeighbor", m_nearestNeighbor);
  updateParallelDrawSlices(slice, u);

  // The back side: the same frames seen from the other side of the plane.
  program->setArgument("u_normal", Eigen::Vector3d(-slice.normal()));
  // The second pair of targets has to be attached before clearing, or the clear would erase the
  // front result. The depth buffer is shared and must be cleared as well, since depths left from
  // the front pass would reject frames of this one.
  m_framebuffer->attach(m_parallelTargets[2]->texture(), 0);
  m_framebuffer->attach(m_parallelTargets[3]->texture(), 1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  updateParallelDrawSlices(slice, u);

  if (!depthTestWasOn)
    glDisable(GL_DEPTH_TEST);
  if (!depthClampWasOn)
    glDisable(GL_DEPTH_CLAMP);
  glClearColor(previousClear[0], previousClear[1], previousClear[2], previousClear[3]);
  m_sampler->unbind(u);
  glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(u));
  glBindTexture(GL_TEXTURE_2D, 0);
  program->disable();
  program->unbindImages(true);
  m_framebuffer->detach(1);
  m_framebuffer->detach(0);
  m_framebuffer->detach(GL_DEPTH_ATTACHMENT);
  // The targets were drawn with the viewport at the origin; drawParallel() needs the caller's own
  // viewport, including its offset, to place the image.
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
}

void GlSweepReconstruction::updateParallelDrawSlices(const Slice& slice, int unit) {
  if (!parallelApplies() || !m_parallelProgram)
    return;
  const SweepReconDirectComponent& direct = *m_directComponent;
  // Asks for the program with the same includes and empty defines as updateParallel(), so the
  // arguments set below reach the program already enabled there. The caller must also have bound
  // the framebuffer and the sampler.
  std::shared_ptr<GL::Program> program = sweepProgram(*m_parallelProgram, {});
  // The plane keeps the slice's own normal in both passes, so a frame has the same signed weight
  // in each; only the u_normal argument set by the caller tells the passes apart.
  const Geometry::Plane plane(slice.center(), slice.normal());
  const int n = static_cast<int>(direct.corners.size());
  const Selection& selection = direct.selection;
  // The loop covers only the span from the first to the last selected frame, and inUse() skips the
  // gaps. Selecting 3, 4 and 9 visits 3 to 9 and draws three frames. An empty selection stands for
  // all frames and so needs the full range.
  const int first = selection.isNone() ? 0 : std::max(selection.firstSelected(), 0);
  const int last = selection.isNone() ? n - 1 : std::min(selection.lastSelected(), n - 1);
  for (int i = first; i <= last; ++i) {
    if (!inUse(selection, i))
      continue;
    const FourCorners& c = direct.corners[static_cast<size_t>(i)];
    const std::optional<float> w = parallelFacingWeight(c, plane);
    if (!w)
      continue;
    direct.frameTextures[static_cast<size_t>(i)]->bind(unit);
    program->setArgument("layer", i);
    const std::vector<Eigen::Vector3f> positions = {c[0].cast<float>(), c[1].cast<float>(), c[2].cast<float>(),
                                                    c[3].cast<float>()};
    // The third coordinate carries the facing weight. It is equal at all four corners, so
    // interpolation leaves it constant over the frame.
    const std::vector<Eigen::Vector3f> texCoords = {{0, 0, *w}, {1, 0, *w}, {1, 1, *w}, {0, 1, *w}};
    m_parallelVertices->setData(positions, texCoords);
    m_parallelVertices->draw(GL::Primitive::TriangleFan);
  }
}

void GlSweepReconstruction::drawParallel(const DisplayOptions2d& options) {
  if (!parallelApplies())
    return;
  // In Both mode this image goes over strips already drawn, so blending must be on. restoreBlend
  // runs on each way out after this point and turns it off again only if it was off before.
  const bool blendWasOn = glIsEnabled(GL_BLEND) == GL_TRUE;
  if (m_mode == Both) {
    glEnable(GL_BLEND);
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  }
  const auto restoreBlend = [&] {
    if (m_mode == Both && !blendWasOn)
      glDisable(GL_BLEND);
  };
  // The targets are missing when updateParallel() gave up before creating them, for example
  // because its shader did not build.
  if (m_parallelTargets.empty()) {
    restoreBlend();
    return;
  }
  if (!m_parallelInterpProgram) {
    try {
      m_parallelInterpProgram = GL::Program::createVertexFragment(
          "VelkaronGL/FixedFunctionPipeline.vert", "VelkaronUS/SweepReconParallelInterp.frag", {}, GL::Program::compileNow);
    } catch (const std::exception& e) {
      Log::error(kReconstructionCategory, e.what());
      restoreBlend();
      return;
    }
  }
  const GL::StateGuard kept(GL::StateGuard::State::Program | GL::StateGuard::State::Bindings);
  GL::Program& program = *m_parallelInterpProgram;
  program.enable();
  program.setArgument("u_projectionMatrix", GL::createOrtho(-1, 1, -1, 1, -1, 1));
  program.setArgument("u_modelViewMatrix", Eigen::Matrix4d::Identity().eval());
  program.setArgument("img1", *m_parallelTargets[0]);
  program.setArgument("img2", *m_parallelTargets[1]);
  program.setArgument("img3", *m_parallelTargets[2]);
  program.setArgument("img4", *m_parallelTargets[3]);
  program.setArgument("nearestNeighbor", m_nearestNeighbor);
  // Unit 4 lies past the four images given above, which take up units 0 to 3.
  const int colormapUnit = 4;
  setDisplayArguments(program, options, colormapUnit);
  GL::InstanceManagerBase::lookup<GL::FullscreenSquare>().drawFilled();
  if (options.colormap())
    options.colormap()->unbind();
  program.unbindImages(true);
  program.disable();
  restoreBlend();
}

}  // namespace Velkaron::US
