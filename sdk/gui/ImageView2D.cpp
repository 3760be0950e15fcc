/*
 * Draws either one frame of an image set or a movable plane, with further data blended or laid
 * over it. Changes to the data list go through setSliceData, which pairs the entries with options
 * owned by m_options and hands them to m_slice. Changes of the slice come back through
 * onSliceChanged, which drops stale options, may end following and requests a render.
 * updateViewState sets the camera that renderContent relies on; renderContent then refreshes the
 * colour maps and draws through m_slice, in a frame view after renderFrame. Textures are built
 * during rendering because they need a current GL context.
 */
#include "sdk/gui/ImageView2D.h"

#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlSliceRenderer.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/Texture.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/lib/MemImage.h"
#include "sdk/gui/InteractionView2D.h"
#include "sdk/gui/WindowLevel.h"
#include "sdk/lib/SharedImageSet.h"

#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace Velkaron {

namespace {

/// The frame's middle slice as RGBA bytes, values mapped by `options`' window and level
/// (colour frames channel by channel).
std::vector<unsigned char> displayPixels(const MemImage& image, const DisplayOptions2d& options) {
  const int w = image.width();
  const int h = image.height();
  const int z = image.slices() / 2;
  const int channels = image.channels();
  const double window = std::max(options.window(), 1e-12);
  // Window 400 at level 40 gives low -160 and scale 0.6375: -160 and below become 0, 140 becomes
  // 191, 240 and above 255. Values that are not finite take the low end's grey, which inverting
  // turns to white.
  const double low = options.level() - 0.5 * window;
  const double scale = 255.0 / window;
  const bool invert = options.invert();
  auto toByte = [&](double v) {
    const double grey = std::clamp(std::isfinite(v) ? (v - low) * scale : 0.0, 0.0, 255.0);
    return static_cast<unsigned char>((invert ? 255.0 - grey : grey) + 0.5);
  };
  std::vector<unsigned char> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* out = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      // With one or two channels, channel 0 alone gives the grey; from three on, a fourth channel
      // is not read and the pixel stays opaque.
      if (channels >= 3) {
        for (int c = 0; c < 3; ++c)
          out[c] = toByte(image.valueAsDouble(x, y, z, c));
      } else {
        out[0] = out[1] = out[2] = toByte(image.valueAsDouble(x, y, z, 0));
      }
      out[3] = 255;
    }
  return rgba;
}

/// The window a view first shows `data` with (initialWindowLevel); the defaults for other data.
std::unique_ptr<DisplayOptions2d> fittedDisplayOptions(const Data* data) {
  auto options = std::make_unique<DisplayOptions2d>();
  // The cast also yields null for null data, which then gets the defaults.
  if (const auto* set = dynamic_cast<const SharedImageSet*>(data)) {
    const WindowLevel initial = initialWindowLevel(*set);
    options->setWindow(initial.window);
    options->setLevel(initial.level);
  }
  return options;
}

/// Seen from behind: a half turn about the plane's y axis.
Eigen::Matrix4d flipAboutY() {
  // Negating x and z together is a rotation, not a mirroring: the slice point (10, 5, 2) goes to
  // (-10, 5, -2).
  return Eigen::Vector4d(-1, 1, -1, 1).asDiagonal();
}

/// Half extents grown to the view's aspect ratio, so that pixels stay square.
std::pair<double, double> fittedHalfExtents(double halfWidth, double halfHeight, int width, int height) {
  // One half extent grows and neither shrinks, so what the slice spans stays in view. Half extents
  // 100 by 50 become 100 by 66.7 in a 300 by 200 view, and 200 by 50 in an 800 by 200 view. The
  // lower bounds below keep the ratio from dividing by zero.
  const double aspect = double(width) / double(std::max(height, 1));
  halfWidth = std::max(halfWidth, 1e-6);
  halfHeight = std::max(halfHeight, 1e-6);
  if (halfWidth / halfHeight > aspect)
    halfHeight = halfWidth / aspect;
  else
    halfWidth = halfHeight * aspect;
  return {halfWidth, halfHeight};
}

}  // namespace

namespace GUI {
SliceView::~SliceView() = default;
}  // namespace GUI

ImageView2D::ImageView2D(QWidget* parent) : GlView(parent), m_interaction(new InteractionView2D(this)) {
  m_slice.signalChanged.connect(this, [this](GlSlice*) { onSliceChanged(); });
}

ImageView2D::ImageView2D(Slice::AnatomicalPlane plane, QWidget* parent) : ImageView2D(parent) {
  m_plane = plane;
  m_slice.setMpr(true);
  m_slice.setMatrix(Slice::planePose(plane));
  // Recorded only after the pose is set. A change signal raised by the calls above would compare
  // the new pose with the old m_fitted and end following, hence the flag is set again as well.
  m_fitted = m_slice.slice();
  m_followsScene = true;
}

// Nothing here needs a context when the view was never rendered, as the textures are made while
// rendering.
ImageView2D::~ImageView2D() {
  // The textures are GL objects: delete them with a context current where one can be had.
  if (m_texture || m_labelColours || m_overlayColours)
    releaseGlObjects([this] {
      m_texture.reset();
      m_labelColours.reset();
      m_overlayColours.reset();
    });
}

int ImageView2D::viewType() const {
  return isMpr() ? MprView2D : SliceView2D;
}

DataList ImageView2D::visibleData() const {
  DataList list;
  for (const GlSlice::Entry& entry : m_slice.data())
    list.add(entry.first);
  return list;
}

Data* ImageView2D::imageData() const {
  return m_slice.data().empty() ? nullptr : m_slice.data().front().first;
}

void ImageView2D::onSliceChanged() {
  // This can only end following; showAll turns it on again.
  if (m_followsScene && !isAsFitted())
    m_followsScene = false;
  // Options live as long as their data is in the slice list. Options made for data outside the
  // list are therefore lost at the next slice change, and data that comes back starts with fresh
  // ones. The keys are compared as pointers, so data that is already gone is not touched.
  for (auto it = m_options.begin(); it != m_options.end();)
    it = m_slice.contains(it->first) ? std::next(it) : m_options.erase(it);
  requestRender();
}

void ImageView2D::setMatrix(const Eigen::Matrix4d& matrix, bool renderNow, int convention) {
  // Any convention other than 0 is taken as slice to world.
  m_slice.setMatrix(convention == 0 ? Eigen::Matrix4d(matrix.inverse()) : matrix);
  if (renderNow)
    render();
}

void ImageView2D::showAll() {
  if (!isMpr() || m_slice.data().empty())
    return;
  if (!m_posedOn || !m_slice.contains(m_posedOn))
    m_posedOn = m_slice.data().front().first;
  // The plane keeps the rotation and depth of the data it was posed on, the data the user
  // first saw there; within the plane it spans the rectangle that holds every data.
  Eigen::Matrix4d pose = m_slice.defaultPose(*m_posedOn, m_plane);
  // Turns world offsets into plane coordinates, so that the rectangles of all data can be joined
  // in one 2D system.
  const Eigen::Matrix3d toPlane = pose.topLeftCorner<3, 3>().inverse();
  const Eigen::Vector3d origin = pose.block<3, 1>(0, 3);
  Eigen::Vector2d low = Eigen::Vector2d::Constant(std::numeric_limits<double>::infinity());
  Eigen::Vector2d high = -low;
  for (const GlSlice::Entry& entry : m_slice.data()) {
    const Data& data = *entry.first;
    // Each data is measured on a plane with the shared rotation but through the origin of its own
    // default pose.
    Eigen::Matrix4d own = pose;
    own.block<3, 1>(0, 3) = m_slice.defaultPose(data, m_plane).block<3, 1>(0, 3);
    GlSliceRenderer* renderer = m_slice.renderer(data);
    // Data without a renderer counts as 100 by 100, and the next step raises small extents to 20,
    // so the plane cannot collapse to nothing.
    Eigen::Vector2d extent = renderer ? renderer->extent(Slice(own, 1, 1), data) : Eigen::Vector2d(100, 100);
    extent = extent.cwiseMax(Eigen::Vector2d(20, 20));
    // Taking the first two components drops the offset along the normal: data at another depth
    // widens the rectangle but does not move the plane towards it.
    const Eigen::Vector2d centre = (toPlane * (own.block<3, 1>(0, 3) - origin)).head<2>();
    low = low.cwiseMin(centre - extent / 2.0);
    high = high.cwiseMax(centre + extent / 2.0);
  }
  // The plane moves within itself to the middle of the joined rectangle. A data 200 wide at 0 and
  // one 100 wide at x = 100 span -100 to 150, so the origin shifts by 25 and the half width
  // becomes 0.55 * 250 = 137.5, a tenth more than needed.
  pose.block<3, 1>(0, 3) = origin + pose.block<3, 2>(0, 0) * ((low + high) / 2.0);
  m_slice.setMatrix(pose);
  m_slice.setHalfExtents(0.55 * (high.x() - low.x()), 0.55 * (high.y() - low.y()));
  // Read back from the slice after both setters, so that isAsFitted compares against exactly what
  // the slice holds. The flag follows last because the setters can reach onSliceChanged while
  // m_fitted is still the old one.
  m_fitted = m_slice.slice();
  m_followsScene = true;
}

bool ImageView2D::isAsFitted() const {
  // Exact comparison is intended: m_fitted is a copy of the slice's own values, so even the
  // smallest move counts as a change.
  return m_slice.matrix() == m_fitted.pose() && m_slice.halfWidth() == m_fitted.halfWidth() &&
         m_slice.halfHeight() == m_fitted.halfHeight();
}

DisplayOptions2d& ImageView2D::displayOptions(const Data* data) {
  // The map holds pointers, so a returned reference survives the insertion of other options; it
  // ends when onSliceChanged erases the entry.
  auto& options = m_options[data];
  if (!options)
    options = fittedDisplayOptions(data);
  return *options;
}

Data* ImageView2D::windowedData() const {
  Data* firstImage = nullptr;
  for (const GlSlice::Entry& entry : m_slice.data()) {
    const auto* set = dynamic_cast<const SharedImageSet*>(entry.first);
    if (!set || set->modality() == Data::Modality::Label || set->size() == 0)
      continue;
    // A set whose focus image has several slices wins at once, wherever it stands in the list; the
    // first single-slice set is kept only as the fallback.
    if (set->get(-1)->slices() > 1)
      return entry.first;
    if (!firstImage)
      firstImage = entry.first;
  }
  return firstImage;
}

void ImageView2D::setWindowLevel(const Data* data, double window, double level) {
  // Written as a negated comparison so that a NaN window is refused too.
  if (!data || !(window > 0.0) || !std::isfinite(window) || !std::isfinite(level))
    return;
  DisplayOptions2d& options = displayOptions(data);
  options.setWindow(window);
  options.setLevel(level);
  requestRender();
}

void ImageView2D::resetWindowLevel(const Data* data) {
  if (!data)
    return;
  // The fitted options are a throwaway source for two numbers; the colour map and inversion of the
  // data's current options stay as they are.
  const std::unique_ptr<DisplayOptions2d> fitted = fittedDisplayOptions(data);
  setWindowLevel(data, fitted->window(), fitted->level());
}

void ImageView2D::setColourOverlay(const Data* data) {
  // The replaced data may have left the list and taken its options with it. Without the count
  // check, the lookup would insert a null entry and dereference it.
  if (m_colourOverlay && m_colourOverlay != data && m_options.count(m_colourOverlay))
    m_options[m_colourOverlay]->setColormap(nullptr);
  m_colourOverlay = data;
  requestRender();
}

void ImageView2D::moveData(const Data* data, int index) {
  std::vector<GlSlice::Entry> entries = m_slice.data();
  const auto found = std::find_if(entries.begin(), entries.end(), [data](const auto& e) { return e.first == data; });
  if (found == entries.end())
    return;
  // Copied first, because erasing invalidates the iterator.
  const GlSlice::Entry moved = *found;
  entries.erase(found);
  // Clamped to the size after the removal: with three entries, index 5 becomes 2, which appends,
  // and a negative index puts the data in front.
  index = std::clamp(index, 0, static_cast<int>(entries.size()));
  entries.insert(entries.begin() + index, moved);
  setSliceData(entries);
  requestRender();
}

void ImageView2D::setBlendFactor(double factor) {
  factor = std::clamp(std::isfinite(factor) ? factor : 0.0, 0.0, 1.0);
  // Returning early on an equal factor keeps a control that is wired to both the signal and this
  // setter from looping.
  if (factor == m_blendFactor)
    return;
  m_blendFactor = factor;
  requestRender();
  Q_EMIT blendFactorChanged(factor);
}

void ImageView2D::setBlendingMode(int mode) {
  // Any value other than Overlay falls back to Blend.
  m_blendingMode = mode == GlSlice::Overlay ? GlSlice::Overlay : GlSlice::Blend;
  requestRender();
}

void ImageView2D::setFlip(bool flip) {
  m_flip = flip;
  requestRender();
}

void ImageView2D::setImageSet(SharedImageSet* set) {
  if (set == m_set)
    return;
  if (m_set) {
    // If the old set stayed connected, its deletion would clear m_set although that names another
    // set by then.
    m_set->signalDeleted.disconnect(this);
    m_set->signalSelectionChanged.disconnect(this);
    m_set->signalTransformationChanged.disconnect(this);
  }
  std::vector<GlSlice::Entry> entries = m_slice.data();
  // Has to run while m_set still names the old set.
  std::erase_if(entries, [this](const GlSlice::Entry& e) { return m_set && e.first == m_set; });
  m_set = set;
  if (m_set)
    entries.insert(entries.begin(), {m_set, &displayOptions(m_set)});
  setSliceData(entries);
  if (m_set) {
    m_set->signalDeleted.connect(this, [this](Data*) {
      m_set = nullptr;
      requestRender();
    });
    m_set->signalSelectionChanged.connect(this, [this](Data*) { requestRender(); });
    m_set->signalTransformationChanged.connect(this, [this](Data*) { requestRender(); });
  }
  requestRender();
}

void ImageView2D::setVisibleData(const DataList& data) {
  // Only the flag tells this call from showDisplayData; both end in showList.
  m_ownData = true;
  showList(data);
}

void ImageView2D::showDisplayData(const DataList& data) {
  m_ownData = false;
  SharedImageSet* frames = nullptr;
  for (SharedImageSet* set : data.getImages())
    if (set->modality() != Data::Modality::Label) {
      frames = set;
      break;
    }
  DataList shown;
  // The frame set goes in first because showList takes the frame from the list's getImage. Image
  // sets that are neither this one nor label maps are left out.
  if (frames)
    shown.add(frames);
  for (SharedImageSet* labels : data.getImages(Data::Kind::Any, Data::Modality::Label))
    shown.add(labels);
  showList(shown);
}

void ImageView2D::showData(Data* data) {
  if (!data || m_slice.contains(data))
    return;
  const auto* set = dynamic_cast<const SharedImageSet*>(data);
  // The component is copied, so windowing in this view leaves the data's own options unchanged. It
  // must be stored before displayOptions is called below, which would otherwise make fitted ones.
  if (const auto* own = set ? set->components().get<DisplayOptions2d>() : nullptr)
    m_options[data] = std::make_unique<DisplayOptions2d>(*own);
  std::vector<GlSlice::Entry> entries = m_slice.data();
  entries.emplace_back(data, &displayOptions(data));
  setSliceData(entries);
}

void ImageView2D::hideData(Data* data) {
  if (!data || !m_slice.contains(data))
    return;
  // The frame set goes through setImageSet, which also disconnects its signals and clears m_set.
  if (data == m_set) {
    setImageSet(nullptr);
    return;
  }
  std::vector<GlSlice::Entry> entries = m_slice.data();
  std::erase_if(entries, [data](const GlSlice::Entry& e) { return e.first == data; });
  setSliceData(entries);
}

void ImageView2D::showList(const DataList& data) {
  // Runs first to move the signal connections and settle m_set; the list is then rebuilt from
  // scratch, with m_set in front and skipped in the loop so that it does not appear twice.
  setImageSet(data.getImage());
  std::vector<GlSlice::Entry> entries;
  if (m_set)
    entries.emplace_back(m_set, &displayOptions(m_set));
  for (Data* item : data)
    if (item && item != m_set)
      entries.emplace_back(item, &displayOptions(item));
  setSliceData(entries);
}

void ImageView2D::setDisplayOptionsSource(int index) {
  m_optionsSource = index < 0 ? -1 : index;
  // Handing over the unchanged list is enough, as setSliceData assigns the options anew.
  setSliceData(m_slice.data());
  requestRender();
}

void ImageView2D::setSliceData(std::vector<GlSlice::Entry> entries) {
  // The options pointers that come in are overwritten here. With source 0 and two entries both use
  // entry 0's options; with source 1 and a single entry the index is out of range and the entry
  // uses its own.
  const bool shared = m_optionsSource >= 0 && m_optionsSource < static_cast<int>(entries.size());
  const Data* source = shared ? entries[static_cast<size_t>(m_optionsSource)].first : nullptr;
  for (auto& [data, options] : entries)
    options = &displayOptions(shared ? source : data);
  m_slice.setData(entries);
}

void ImageView2D::colourLabelMaps() {
  if (!m_labelColours) {
    // Entry k of the map is sampled for label k (nearest texel): 0 transparent, then a cycle
    // of saturated colours.
    static constexpr unsigned char kLabelPalette[6][3] = {
      {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
    std::vector<unsigned char> rgba(256 * 4, 0);
    for (int label = 1; label < 256; ++label) {
      // Label 1 is red, label 6 magenta, and label 7 starts the cycle again with red.
      const unsigned char* colour = kLabelPalette[(label - 1) % 6];
      std::copy(colour, colour + 3, &rgba[label * 4]);
      rgba[label * 4 + 3] = 255;
    }
    m_labelColours = std::make_unique<GlImage>(PixelType::UByte, 256, 1, 1, 4, 0, rgba.data());
    // Linear filtering would mix the colours of neighbouring labels.
    glTextureParameteri(m_labelColours->texture().id(), GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTextureParameteri(m_labelColours->texture().id(), GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }
  for (const GlSlice::Entry& entry : m_slice.data())
    if (entry.first->modality() == Data::Modality::Label) {
      // Labels are shown as they are stored: value k picks entry k.
      entry.second->setWindow(255.0);
      // Window 255 around 127.5 spans exactly 0 to 255. This is repeated at each render, so
      // another window given to these options does not last.
      entry.second->setLevel(127.5);
      entry.second->setColormap(m_labelColours.get());
    }
}

void ImageView2D::applyOverlayColours() {
  if (!m_colourOverlay || !m_slice.contains(m_colourOverlay))
    return;
  if (!m_overlayColours) {
    // Black to red to yellow, no white: echoes stay apart from bright CT (bone, contrast).
    // Opacity rises with the value: dark regions leave the image below as it is, speckle
    // lets it show through, strong echoes cover it.
    constexpr int size = 256;
    std::vector<unsigned char> rgba(size * 4, 0);
    for (int i = 0; i < size; ++i) {
      const double c = i / double(size - 1);
      // Red rises over the lower half and green over the upper, while blue stays 0. Entry 64 is
      // (128, 0, 0) with opacity 64, entry 191 is (255, 127, 0) with opacity 191.
      rgba[i * 4 + 0] = static_cast<unsigned char>(255.0 * std::min(1.0, 2.0 * c) + 0.5);
      rgba[i * 4 + 1] = static_cast<unsigned char>(255.0 * std::clamp(2.0 * c - 1.0, 0.0, 1.0) + 0.5);
      rgba[i * 4 + 3] = static_cast<unsigned char>(255.0 * c + 0.5);
    }
    m_overlayColours = std::make_unique<GlImage>(PixelType::UByte, size, 1, 1, 4, 0, rgba.data());
  }
  // Set again at each render, because the options may have been made anew since the last one.
  displayOptions(m_colourOverlay).setColormap(m_overlayColours.get());
}

void ImageView2D::updateViewState(GL::ViewState& viewState, int width, int height) {
  viewState.setViewport(0, 0, width, height);
  if (isMpr()) {
    // renderContent computes the same fit for the slice it draws; the two must agree for the plane
    // to fill the view.
    const auto [halfWidth, halfHeight] = fittedHalfExtents(m_slice.halfWidth(), m_slice.halfHeight(), width, height);
    viewState.setProjectionMatrix(GL::createOrtho(-halfWidth, halfWidth, halfHeight, -halfHeight, -1e4, 1e4));
    const Eigen::Matrix4d worldToSlice = m_slice.matrix().inverse();
    // The flip multiplies from the left, so it acts in slice coordinates, after the world has been
    // brought onto the plane.
    viewState.setModelViewMatrix(m_flip ? Eigen::Matrix4d(flipAboutY() * worldToSlice) : worldToSlice);
    return;
  }
  // Stands in while there is no set, the set is empty or its descriptor is invalid, so the
  // projection still has a size.
  Eigen::Vector3d extent(100.0, 100.0, 1.0);
  if (m_set && m_set->size() > 0) {
    const ImageDescriptor descriptor = m_set->descriptor(-1);
    if (descriptor.isValid())
      extent = descriptor.extent();
  }
  // As large as it fits, square pixels, image y (the rows) downwards.
  const double aspect = double(width) / double(height);
  double halfWidth = extent.x() / 2.0;
  double halfHeight = extent.y() / 2.0;
  // A 200 by 100 frame in a square view has half extents 100 and 50; the half height grows to 100,
  // which leaves bands above and below the frame.
  if (halfWidth / halfHeight > aspect)
    halfHeight = halfWidth / aspect;
  else
    halfWidth = halfHeight * aspect;
  viewState.setProjectionMatrix(GL::createOrtho(-halfWidth, halfWidth, halfHeight, -halfHeight, -1e4, 1e4));
  viewState.setModelViewMatrix(Eigen::Matrix4d::Identity());
}

void ImageView2D::renderContent() {
  // Both run before any drawing, as they change the options the drawing reads. The overlay comes
  // second so that its heat map replaces the label colours when a label map is the overlay.
  colourLabelMaps();
  applyOverlayColours();
  if (isMpr()) {
    const GL::ViewState& view = viewState();
    const auto [halfWidth, halfHeight] =
        fittedHalfExtents(m_slice.halfWidth(), m_slice.halfHeight(), view.width(), view.height());
    m_slice.render(view, Slice(m_slice.matrix(), halfWidth, halfHeight), m_blendFactor, m_blendingMode);
    return;
  }
  renderFrame();
  if (!m_set || m_set->size() == 0 || m_slice.data().size() < 2)
    return;
  // The other data on the frame's plane: the view's world is the frame's, so the camera
  // takes the frame pose out.
  GL::ViewState onFrame = viewState();
  // Only this copy of the view state takes world coordinates; viewState() itself stays in the
  // frame's coordinates, which renderFrame draws in.
  const Eigen::Matrix4d framePose = m_set->matrix(-1);
  onFrame.setModelViewMatrix(onFrame.modelViewMatrix() * framePose.inverse());
  const Eigen::Vector3d extent = m_set->descriptor(-1).extent();
  m_slice.render(onFrame, Slice(framePose, extent.x() / 2.0, extent.y() / 2.0), m_blendFactor, m_blendingMode, m_set);
}

void ImageView2D::renderFrame() {
  const MemImage* image = m_set ? m_set->mem(-1) : nullptr;
  if (!image)
    return;
  // The slice's options come first because they may be those of another entry, chosen by
  // setDisplayOptionsSource.
  const DisplayOptions2d* options = m_slice.displayOptions(m_set);
  const std::vector<unsigned char> rgba = displayPixels(*image, options ? *options : displayOptions(m_set));
  const int w = image->width();
  const int h = image->height();
  // Window and level are applied on the CPU, so the pixels are uploaded at each render, while the
  // texture is made anew only when the frame's size changes.
  if (!m_texture || m_texture->width() != w || m_texture->height() != h)
    m_texture = std::make_unique<GlImage>(PixelType::UByte, w, h, 1, 4, 0, rgba.data());
  else
    m_texture->texture().upload(GL_RGBA, GL_UNSIGNED_BYTE, rgba.data(), rgba.size());
  // Pixels stay pixels when zoomed in.
  glTextureParameteri(m_texture->texture().id(), GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTextureParameteri(m_texture->texture().id(), GL_TEXTURE_MAG_FILTER, GL_NEAREST);

  // In the same centred coordinates as the projection of updateViewState, so the quad fills the
  // view in at least one direction.
  const Eigen::Vector3d half = image->descriptor().extent() / 2.0;
  const std::vector<Eigen::Vector3f> corners = {
    {float(-half.x()), float(-half.y()), 0.0f},
    {float(half.x()), float(-half.y()), 0.0f},
    {float(half.x()), float(half.y()), 0.0f},
    {float(-half.x()), float(half.y()), 0.0f}};
  // Texture row 0 is the frame's row 0, at image y = -half.
  const std::vector<Eigen::Vector2f> texCoords = {{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}};
  GL::VertexBuffer quad(GL_STREAM_DRAW);
  quad.setData(corners, texCoords);

  auto& pipeline = GL::FixedFunctionPipeline::instance();
  pipeline.enable(viewState(), 2);
  m_texture->bind(0);
  quad.draw(GL::Primitive::TriangleFan);
  m_texture->unbind();
  pipeline.disable();
}

void ImageView2D::wheelEvent(QWheelEvent* event) {
  if (isMpr()) {
    // A wheel notch is 120 units, so 240 steps two slices. Seen from behind, the direction is
    // reversed.
    const int steps = event->angleDelta().y() / 120;
    m_slice.setNextSlice(m_flip ? -steps : steps);
    event->accept();
    return;
  }
  if (!m_set || m_set->size() < 2 || event->angleDelta().y() == 0) {
    GlView::wheelEvent(event);
    return;
  }
  // Turning the wheel up goes back one frame, whatever the size of the turn, and the clamp stops
  // at the first and last frame.
  const int step = event->angleDelta().y() > 0 ? -1 : 1;
  m_set->setFocus(std::clamp(m_set->focusFrame() + step, 0, m_set->size() - 1));
  event->accept();
}

void ImageView2D::mousePressEvent(QMouseEvent* event) {
  // Without data to window, the press falls through to the base class. The target is chosen once
  // here, so one drag keeps to the same data even if the list changes.
  if (event->button() == Qt::RightButton && windowedData()) {
    m_windowing = windowedData();
    m_lastMouse = event->pos();
    event->accept();
    return;
  }
  if (!isMpr() || event->button() != Qt::LeftButton) {
    GlView::mousePressEvent(event);
    return;
  }
  m_lastMouse = event->pos();
  m_interaction->setMovingImage(true);
  event->accept();
}

void ImageView2D::mouseMoveEvent(QMouseEvent* event) {
  // Windowing goes before panning when both buttons are held.
  if (m_windowing) {
    dragWindow(event->pos() - m_lastMouse);
    m_lastMouse = event->pos();
    event->accept();
    return;
  }
  if (!m_interaction->isMovingImage()) {
    GlView::mouseMoveEvent(event);
    return;
  }
  const QPoint delta = event->pos() - m_lastMouse;
  m_lastMouse = event->pos();
  // The plane slides under the mouse: the image follows the pointer.
  const auto increments = viewState().unprojectPixelIncrementOrtho();
  Eigen::Matrix4d moved = m_slice.matrix();
  // The increments are world vectors per pixel. At 0.5 mm per pixel, a drag of 10 pixels to the
  // right moves the plane 5 mm to the left, so the image appears to move right. The changed pose
  // ends following.
  moved.block<3, 1>(0, 3) -= increments[0] * delta.x() + increments[1] * delta.y();
  m_slice.setMatrix(moved);
  event->accept();
}

void ImageView2D::dragWindow(const QPoint& delta) {
  // The data may have left the view while the button was held.
  if (!m_slice.contains(m_windowing)) {
    m_windowing = nullptr;
    return;
  }
  const DisplayOptions2d& options = displayOptions(m_windowing);
  // Proportional steps: the same drag windows bytes, Hounsfield units and unit ranges alike,
  // and the window never reaches zero.
  const double window = options.window() * std::exp2(delta.x() / 128.0);
  // Uses the window from before this step. Window 400 at level 40, dragged 64 pixels right and 32
  // down, becomes window 565.7 at level 90.
  const double level = options.level() + options.window() * delta.y() / 256.0;
  setWindowLevel(m_windowing, window, level);
  Q_EMIT windowLevelChanged(m_windowing, window, level);
}

void ImageView2D::mouseReleaseEvent(QMouseEvent* event) {
  if (m_windowing && event->button() == Qt::RightButton) {
    m_windowing = nullptr;
    event->accept();
    return;
  }
  // A pan ends only with the left button; releasing another one during it goes to the base class
  // and the pan continues.
  if (!m_interaction->isMovingImage() || event->button() != Qt::LeftButton) {
    GlView::mouseReleaseEvent(event);
    return;
  }
  m_interaction->setMovingImage(false);
  event->accept();
}

}  // namespace Velkaron
