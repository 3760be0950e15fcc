/*
 * Paints a text into a corner of the finished picture with QPainter. The setters store a value and
 * request a redraw; GlView calls drawOnImage after reading back the GL picture, so the text lies
 * over what GL drew.
 */
#include "sdk/gui/GlTextOverlay.h"

#include <QFont>
#include <QImage>
#include <QPainter>

namespace Velkaron {

GlTextOverlay::GlTextOverlay(std::string text, int fontSize) : m_text(std::move(text)), m_fontSize(fontSize) {}

void GlTextOverlay::setText(std::string text) {
  m_text = std::move(text);
  requestRedraw();
}

void GlTextOverlay::setAnchor(Anchor anchor, const Eigen::Vector2i& margins) {
  m_anchor = anchor;
  m_margins = margins;
  requestRedraw();
}

void GlTextOverlay::setBackdrop(bool backdrop) {
  m_backdrop = backdrop;
  requestRedraw();
}

void GlTextOverlay::drawOnImage(QImage& image, const GlView&) const {
  if (m_text.empty() || image.isNull())
    return;
  QPainter painter(&image);
  QFont font = painter.font();
  font.setPixelSize(m_fontSize);
  painter.setFont(font);
  const Eigen::Vector4d& rgba = color();
  painter.setPen(QColor::fromRgbF(rgba[0], rgba[1], rgba[2], rgba[3]));
  // The margins shrink the area on all four sides and the alignment picks the corner: a 200 x 100
  // image with margins 5, 5 leaves 190 x 90.
  const QRect area = image.rect().adjusted(m_margins.x(), m_margins.y(), -m_margins.x(), -m_margins.y());
  const bool top = m_anchor == TopLeft || m_anchor == TopRight;
  const bool left = m_anchor == TopLeft || m_anchor == BottomLeft;
  const int alignment = (top ? Qt::AlignTop : Qt::AlignBottom) | (left ? Qt::AlignLeft : Qt::AlignRight);
  const QString text = QString::fromStdString(m_text);
  if (m_backdrop) {
    constexpr int kBackdropPadding = 2;
    // Measured with the same font, area and alignment as drawText below, so the box fits the text.
    const QRect textBox = painter.boundingRect(area, alignment, text);
    painter.fillRect(textBox.adjusted(-kBackdropPadding, -kBackdropPadding, kBackdropPadding, kBackdropPadding),
                     QColor(0, 0, 0, 160));
  }
  painter.drawText(area, alignment, text);
}

}  // namespace Velkaron
