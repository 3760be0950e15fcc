/*
 * Runs a widget's render cycle and its input routing. A change sets a pending flag, the next paint
 * renders into an offscreen framebuffer, and the pixels are read back into m_image, which is what
 * gets painted. Views and objects point at each other without ownership: the view lists its
 * objects, each object lists its views, and the add, remove and destructor code keeps both sides
 * in step. Input events pass through the view's interactions, then the manipulators, and reach the
 * ordinary Qt handlers only when neither took them.
 */
#include "sdk/gui/GlView.h"

#include "sdk/core/Log.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/Texture.h"
#include "sdk/gui/GlObject.h"
#include "sdk/gui/InteractiveObject.h"
#include "sdk/gui/Manipulator.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>
#include <exception>

namespace Velkaron {

/// The offscreen target of the renders, remade when the view's size changes.
struct GlView::GlTargets {
  GL::Texture color;
  GL::Texture depth;
  // Declared last so that it is destroyed before the two textures attached to it.
  GL::Framebuffer framebuffer;

  GlTargets(int width, int height)
    : color(GL_TEXTURE_2D, GL_RGBA8, width, height), depth(GL_TEXTURE_2D, GL_DEPTH_COMPONENT24, width, height) {
    framebuffer.attach(color, 0);
    framebuffer.attach(depth, GL_DEPTH_ATTACHMENT);
    framebuffer.checkComplete();
  }
};

namespace {

// Picks the events that manipulators may see. Others, such as paint and resize, go straight on to
// QWidget.
bool isInputEvent(QEvent::Type type) {
  switch (type) {
  case QEvent::MouseButtonPress:
  case QEvent::MouseButtonRelease:
  case QEvent::MouseButtonDblClick:
  case QEvent::MouseMove:
  case QEvent::Wheel:
  case QEvent::KeyPress:
  case QEvent::KeyRelease:
  case QEvent::Enter:
  case QEvent::Leave:
  case QEvent::ContextMenu:
    return true;
  default:
    return false;
  }
}

template <typename T>
bool containsItem(const std::vector<T*>& items, const T* item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Does nothing when the item is absent. The destructor relies on this, as it may erase itself
// twice from an object that is both plain and part of an interactive object.
template <typename T>
void eraseItem(std::vector<T*>& items, const T* item) {
  items.erase(std::remove(items.begin(), items.end(), item), items.end());
}

}  // namespace

GlView::GlView(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);  // manipulators hover-test on every move
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(64, 64);
  // paintEvent covers the widget with the picture, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// Takes this view out of the objects still registered, so that they do not ask a dead view to
// redraw. It dereferences them, so an object that dies earlier must have been removed from the
// view first.
GlView::~GlView() {
  for (GlObject* object : m_objects)
    eraseItem(object->m_views, this);
  for (InteractiveObject* interactive : m_interactive) {
    eraseItem(interactive->m_views, this);
    if (GlObject* object = interactive->object())
      eraseItem(object->m_views, this);
  }
  // Done here because the targets should go while a GL context is current, which plain member
  // destruction would not arrange.
  releaseGl();
}

int GlView::viewType() const {
  return GenericView;
}

void GlView::addObject(GlObject* object) {
  if (!object || containsItem(m_objects, object))
    return;
  m_objects.push_back(object);
  object->m_views.push_back(this);
  requestRender();
}

void GlView::removeObject(GlObject* object) {
  // Compares pointers only, so one that was not added is never dereferenced.
  if (!containsItem(m_objects, object))
    return;
  eraseItem(m_objects, object);
  eraseItem(object->m_views, this);
  requestRender();
}

void GlView::addInteractiveObject(InteractiveObject* interactive) {
  if (!interactive || containsItem(m_interactive, interactive))
    return;
  m_interactive.push_back(interactive);
  interactive->m_views.push_back(this);
  // The object asks this view to redraw when it changes, as a plain object would.
  if (GlObject* object = interactive->object(); object && !containsItem(object->m_views, static_cast<GlView*>(this)))
    object->m_views.push_back(this);
  requestRender();
}

void GlView::removeInteractiveObject(InteractiveObject* interactive) {
  if (!containsItem(m_interactive, interactive))
    return;
  eraseItem(m_interactive, interactive);
  eraseItem(interactive->m_views, this);
  // An object that was also added as a plain one is still drawn here, so it must go on notifying
  // this view.
  if (GlObject* object = interactive->object(); object && !containsItem(m_objects, object))
    eraseItem(object->m_views, this);
  requestRender();
}

void GlView::setBackgroundColor(const Eigen::Vector4d& rgba) {
  m_background = rgba;
  requestRender();
}

void GlView::requestRender() {
  // Several requests before the next paint end in a single render, since the flag is merely set
  // again and Qt merges the updates.
  m_renderPending = true;
  update();
}

void GlView::updateViewState(GL::ViewState& viewState, int width, int height) {
  viewState.setViewport(0, 0, width, height);
}

void GlView::renderContent() {}

void GlView::finishRender() {}

// The pointer holds until the targets are remade for another size or released, so ask again in
// each render.
const GL::Texture* GlView::depthTarget() const { return m_targets ? &m_targets->depth : nullptr; }

Eigen::Matrix4d GlView::cameraMatrix() const { return m_viewState.modelViewMatrix().inverse(); }

QImage GlView::render() {
  const int w = width();
  const int h = height();
  // Cleared before drawing, so that a request made while an object draws is kept for the next
  // paint.
  m_renderPending = false;
  if (w <= 0 || h <= 0) {
    m_image = QImage();
    return m_image;
  }
  // The camera is set before any drawing, because renderWithContext takes its size from the view
  // state and the objects read their matrices there.
  updateViewState(m_viewState, w, h);
  try {
    GL::ContextManager::get().runWithOpenGL([this] { renderWithContext(); });
  } catch (const std::exception& error) {
    // Static, so the message appears once for all views together, not once for each view or paint.
    static bool logged = false;
    if (!logged) {
      Log::error("GlView", std::string("Views cannot render: ") + error.what());
      logged = true;
    }
    m_image = QImage(w, h, QImage::Format_RGBA8888);
    m_image.fill(QColor::fromRgbF(m_background[0], m_background[1], m_background[2], m_background[3]));
    QPainter painter(&m_image);
    painter.setPen(Qt::white);
    painter.drawText(m_image.rect(), Qt::AlignCenter, tr("No OpenGL context"));
  }
  // Puts the picture on screen when render was called directly. Called from paintEvent, it leads
  // to one more paint, which just draws m_image if nothing else is pending.
  update();
  return m_image;
}

void GlView::renderWithContext() {
  const int w = m_viewState.width();
  const int h = m_viewState.height();
  // Textures have a fixed size, so they are kept until the viewport changes. An override of
  // updateViewState must therefore still set the viewport, as the base version does.
  if (!m_targets || m_targets->color.width() != w || m_targets->color.height() != h)
    m_targets = std::make_unique<GlTargets>(w, h);

  GL::StateGuard guard(GL::StateGuard::State::All);
  m_targets->framebuffer.bind();
  glViewport(0, 0, w, h);
  glClearColor(float(m_background[0]), float(m_background[1]), float(m_background[2]), float(m_background[3]));
  glClearDepth(1.0);
  // glClear leaves the depth buffer alone while depth writes are masked, so the mask must be on
  // first.
  glDepthMask(GL_TRUE);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  // The view's data and the objects start with depth test and blending off; whoever needs them
  // turns them on, as GlPointCloud does in 3D views.
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);

  // One failing part must not take the rest of the view with it.
  auto guarded = [](const char* what, const auto& work) {
    try {
      work();
    } catch (const std::exception& error) {
      Log::error("GlView", std::string(what) + " could not be drawn: " + error.what());
    }
  };
  guarded("The view's data", [this] { renderContent(); });
  // A copy, extended by the interactive objects' own objects. One registered both ways is drawn
  // once, at its place among the plain objects, and both passes below use the same list.
  std::vector<GlObject*> objects = m_objects;
  for (InteractiveObject* interactive : m_interactive)
    if (GlObject* object = interactive->object(); object && !containsItem(objects, object))
      objects.push_back(object);
  for (GlObject* object : objects)
    if (object->isVisible())
      guarded(object->typeName().c_str(), [this, object] { object->draw(*this); });
  guarded("The view's translucent objects", [this] { finishRender(); });

  // Four bytes per pixel mean rows have no padding, so the download fills the image in one piece:
  // 100 x 50 pixels take 20000 bytes.
  QImage flipped(w, h, QImage::Format_RGBA8888);
  m_targets->color.download(GL_RGBA, GL_UNSIGNED_BYTE, flipped.bits(), static_cast<size_t>(flipped.sizeInBytes()));
  // OpenGL's rows run bottom to top.
  m_image = flipped.mirrored(false, true);
  // This pass must follow the flip, or text painted by drawOnImage would end up upside down.
  for (GlObject* object : objects)
    if (object->isVisible())
      guarded(object->typeName().c_str(), [this, object] { object->drawOnImage(m_image, *this); });
}

void GlView::releaseGl() {
  if (m_targets)
    releaseGlObjects([this] { m_targets.reset(); });
}

void GlView::releaseGlObjects(const std::function<void()>& release) {
  try {
    GL::ContextManager::get().runWithOpenGL(release);
  } catch (const std::exception&) {
    release();  // no context: the names are left behind, which GL objects allow
  }
}

void GlView::paintEvent(QPaintEvent*) {
  // The size check also catches a picture left from before a resize, even if no render was
  // requested.
  if (m_renderPending || m_image.size() != size())
    render();
  QPainter painter(this);
  painter.drawImage(0, 0, m_image);
}

void GlView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  requestRender();
}

DataList GlView::visibleData() const {
  DataList list;
  for (Data* data : m_visibleData)
    list.add(data);
  return list;
}

void GlView::addVisibleData(Data* data) {
  // Bookkeeping only: no render is requested, and the pointer is not owned, so it must be removed
  // before the data goes away.
  if (data && !containsItem(m_visibleData, data))
    m_visibleData.push_back(data);
}

void GlView::removeVisibleData(Data* data) {
  std::erase(m_visibleData, data);
}

bool GlView::event(QEvent* event) {
  // The interactions are offered every event, before the input filter below. Returning true here
  // keeps the event from handlers such as mousePressEvent.
  if (offerToInteractions(event)) {
    requestRender();
    return true;
  }
  if (isInputEvent(event->type()) && dispatchToManipulators(event)) {
    event->accept();
    requestRender();
    return true;
  }
  return QWidget::event(event);
}

// Asks the manipulators from the last added to the first, so the object drawn on top among the
// interactive ones is asked first. The loops run over a copy and check membership again before
// each use, which skips those removed meanwhile.
bool GlView::dispatchToManipulators(QEvent* event) {
  // A manipulator may remove interactive objects (its own too) while it handles the event.
  const std::vector<InteractiveObject*> order(m_interactive.rbegin(), m_interactive.rend());
  auto deliver = [this, event](Manipulator& manipulator) {
    try {
      return manipulator.handleInputEvent(event, *this);
    } catch (const std::exception& error) {
      Log::error("GlView", std::string("An interaction failed: ") + error.what());
      // A failed interaction counts as handled, so the half-processed event does not go on to
      // another manipulator or to Qt.
      return true;
    } catch (...) {
      Log::error("GlView", "An interaction failed with an unknown error");
      return true;
    }
  };
  // The first manipulator that requires focus gets the event alone. Its answer is final: even when
  // it returns false, no other is asked.
  for (InteractiveObject* interactive : order)
    if (containsItem(m_interactive, interactive))
      if (Manipulator* manipulator = interactive->manipulator(); manipulator && manipulator->requiresFocus())
        return deliver(*manipulator);
  // Without a focus holder the first to handle the event ends the search. With A added before B, A
  // sees it only if B declines.
  for (InteractiveObject* interactive : order)
    if (containsItem(m_interactive, interactive))
      if (Manipulator* manipulator = interactive->manipulator(); manipulator && deliver(*manipulator))
        return true;
  return false;
}

}  // namespace Velkaron
