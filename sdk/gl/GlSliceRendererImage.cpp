/*
 * Draws the focus image of an image set by sending the slice's four corners through a textured
 * shader program. Each render makes the GL objects still missing, picks the program variant that
 * fits the image's dimension, mask and deformation, and then switches blending and depth testing,
 * sets the arguments, draws and unbinds. The program cache, sampler and vertex buffer are kept
 * between renders, while the arguments are set afresh each time.
 */
#include "sdk/gl/GlSliceRendererImage.h"

#include "sdk/core/Log.h"
#include "sdk/core/Slice.h"
#include "sdk/gl/DeformationInclude.h"
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlMask.h"
#include "sdk/gl/GlProgramIncludeManager.h"
#include "sdk/gl/GlUtils.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ProgramCache.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/gl/ViewState.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/SharedImageSet.h"

#include <cmath>
#include <exception>
#include <optional>
#include <vector>

namespace Velkaron {

namespace {

constexpr const char* kSliceRendererImageCategory = "GlSliceRendererImage";

constexpr GL::StateGuard::States kSliceRendererRestoredStates =
    GL::StateGuard::State::Program | GL::StateGuard::State::Bindings | GL::StateGuard::State::Blend |
    GL::StateGuard::State::DepthTest;

}  // namespace

GlSliceRendererImage::GlSliceRendererImage(bool restoreState) : m_restoreState(restoreState) {}

GlSliceRendererImage::~GlSliceRendererImage() = default;

bool GlSliceRendererImage::accepts(const Data* data) const {
  // The cast yields null both for a null pointer and for data of another kind, so one test covers
  // both.
  const auto* set = dynamic_cast<const SharedImageSet*>(data);
  return set && set->size() > 0;
}

void GlSliceRendererImage::render(const GL::ViewState& view, const Slice& slice, Data& data,
                                  const DisplayOptions2d& options, bool blend) {
  if (const auto* set = dynamic_cast<const SharedImageSet*>(&data))
    render(view, slice, *set, options, blend);
}

void GlSliceRendererImage::setInterpolationMode(int mode) {
  // Values other than Nearest fall back to Linear.
  m_interpolationMode = mode == Nearest ? Nearest : Linear;
}

std::shared_ptr<Deformation> GlSliceRendererImage::volumeDeformation(const SharedImageSet& images, bool volume) {
  if (!volume)
    return nullptr;
  std::shared_ptr<Deformation> deformation = images.deformation(-1);
  // Identity deformations cost a program variant and nothing else.
  if (!deformation || deformation->dimension() != 3 || deformation->isIdentity())
    return nullptr;
  return deformation;
}

const Mask* GlSliceRendererImage::drawnMask(const SharedImage& image) const {
  // A mask given by setMask wins even when it has no GL form: the image is then drawn unmasked,
  // not with its own mask.
  const Mask* mask = m_mask ? m_mask.get() : image.mask();
  return mask && mask->glMask() ? mask : nullptr;
}

// The define and the includes together select the variant: a volume with a mask and a deformation
// gets IMAGE_3D plus both includes, a plain 2D image gets neither.
std::shared_ptr<GL::Program> GlSliceRendererImage::programFor(bool volume, Deformation* deformation,
                                                               const SharedImage* image, const Mask* mask) {
  const std::string defines = volume ? "#define IMAGE_3D\n" : "";
  std::vector<GL::ProgramInclude> includes;
  if (mask)
    includes.push_back({mask->glMask(), GlProgramIncludeManager::maskName});
  if (!deformation)
    return m_program->getProgram(includes, defines);
  // This include is a local object passed by address, so it has to outlive the getProgram call
  // below.
  const DeformationInclude include(*deformation, image);
  includes.push_back({&include, DeformationInclude::deformName});
  return m_program->getProgram(includes, defines);
}

void GlSliceRendererImage::render(const GL::ViewState& view, const Slice& slice, const SharedImageSet& images,
                                  const DisplayOptions2d& options, bool blend) {
  SharedImage* image = images.get(-1);
  if (!image)
    return;
  if (!m_program) {
    try {
      m_program = std::make_unique<GL::ProgramCache>(
          GL::Program::createVertexFragment("VelkaronGL/SliceRendererImage.vert", "VelkaronGL/SliceRendererImage.frag"));
    } catch (const std::exception& e) {
      Log::error(kSliceRendererImageCategory, e.what());
      return;
    }
  }
  // GL objects are made at the first render so that renderers can be made without a context.
  if (!m_sampler) {
    m_sampler = std::make_unique<GL::Sampler>();
    m_sampler->setWrapping(GL_CLAMP_TO_EDGE);
    m_vertices = std::make_unique<GL::VertexBuffer>(GL_STREAM_DRAW);
  }
  // Set at every render because the interpolation mode may have changed since the sampler was
  // made.
  const GLenum filter = m_interpolationMode == Nearest ? GL_NEAREST : GL_LINEAR;
  m_sampler->setFiltering(filter, filter);
  GlImage& texture = *image->gl();
  const bool volume = texture.dimension() == 3;
  const std::shared_ptr<Deformation> deformation = volumeDeformation(images, volume);
  const Mask* mask = drawnMask(*image);
  std::shared_ptr<GL::Program> program;
  // The variant is fetched before any state is switched, so a failure returns with nothing to put
  // back.
  try {
    program = programFor(volume, deformation.get(), image, mask);
  } catch (const std::exception& e) {
    Log::error(kSliceRendererImageCategory, e.what());
    return;
  }

  // When engaged, the guard restores the states as it goes out of scope at the end of the render,
  // after the unbinding below.
  std::optional<GL::StateGuard> guard;
  if (m_restoreState)
    guard.emplace(kSliceRendererRestoredStates);
  glDisable(GL_DEPTH_TEST);
  GlUtils::setBlendOver(blend);

  program->enable();
  constexpr int imageUnit = 0;
  constexpr int colormapUnit = 1;
  texture.bind(imageUnit);
  // A sampler object overrides the texture's own filtering and wrapping while bound to the unit.
  // It is unbound after the draw, or later textures on this unit would be sampled with it.
  m_sampler->bind(imageUnit);
  program->setArgument("u_image", imageUnit);
  program->setArgument("u_projectionMatrix", view.projectionMatrix());
  program->setArgument("u_modelViewMatrix", view.modelViewMatrix());
  // Read right to left: the inverse pose takes a world point to the image's millimetres, then
  // imageToTextureMatrix takes it to texture coordinates. Ignoring the pose leaves only the second
  // step.
  const Eigen::Matrix4d worldToTexture = m_ignoreMatrix ? image->imageToTextureMatrix()
                                                       : Eigen::Matrix4d(image->imageToTextureMatrix() * images.matrix(-1).inverse());
  program->setArgument("u_worldToTexture", worldToTexture);
  program->setArgument("u_channels", image->descriptor().channels());
  if (deformation)
    deformation->setIncludeArguments(*program, image, DeformationInclude::deformName);
  if (mask) {
    const ImageDescriptor& descriptor = image->descriptor();
    program->setArgument("u_imageSize", Eigen::Vector3f(float(descriptor.width()), float(descriptor.height()),
                                                        float(descriptor.slices())));
    program->setArgument("maskRenderingMode", options.maskRenderingMode());
    program->setArgument("maskRenderingColor", options.maskRenderingColor());
    // The mask's textures start at unit 2, behind the image on 0 and the colormap on 1.
    mask->glMask()->setIncludeArguments(*program, GlProgramIncludeManager::maskName, colormapUnit + 1);
  }

  auto [window, level] =
      GlUtils::windowLevelOriginalToNormalized(image->descriptor(), options.window(), options.level());
  // A zero window would divide by zero: it shows a step at the level instead.
  if (std::abs(window) < 1e-12)
    window = window < 0.0 ? -1e-12 : 1e-12;
  // The mapping (v - level) / window + 0.5 is split into v * scale + shift. For a Short image with
  // window 400 and level 40, scale is 0.0025 and shift 0.4, so -160 maps to 0, 40 to 0.5 and 240
  // to 1.
  program->setArgument("shift", static_cast<float>(0.5 - level / window));
  program->setArgument("scale", static_cast<float>(1.0 / window));
  program->setArgument("invert", options.invert());
  program->setArgument("gamma", static_cast<float>(options.gamma()));
  program->setArgument("alpha", static_cast<float>(options.alpha()));
  program->setArgument("useColormap", options.colormap() ? 1 : 0);
  // Set even without a colormap, so that this argument does not point at the image's unit 0.
  program->setArgument("colormap", colormapUnit);
  if (options.colormap())
    options.colormap()->bind(colormapUnit);

  // The corners are in world coordinates, which the view's matrices expect. The fan draws them as
  // triangles 0-1-2 and 0-2-3.
  std::vector<Eigen::Vector3f> corners;
  for (int k = 0; k < 4; ++k)
    corners.push_back(slice.corner(k).cast<float>());
  m_vertices->setData(corners);
  m_vertices->draw(GL::Primitive::TriangleFan);

  if (deformation)
    program->unbindImages(false);
  m_sampler->unbind(imageUnit);
  texture.unbind();
  if (options.colormap())
    options.colormap()->unbind();
  program->disable();
}

}  // namespace Velkaron
