/*
 * Shows a 4x4 matrix as sixteen text fields, with optional buttons and a line naming its frames.
 * m_matrix holds the exact values, while the fields show rounded text made from it by
 * showMatrix(). Field edits, buttons and pasting all end in changeByUser(), which stores, redraws
 * and emits matrixChanged; setMatrixSilent() skips the signal, for owners that fill the widget
 * from their data.
 */
#include "sdk/gui/TransformationMatrixWidget.h"

#include "sdk/core/NumberText.h"
#include "sdk/core/PropertyValue.h"

#include <Eigen/LU>

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace Velkaron {

TransformationMatrixWidget::TransformationMatrixWidget(const Eigen::Matrix4d& matrix, QWidget* parent,
                                                       Pose::TransformationConvention convention,
                                                       const QString& firstFrame, const QString& secondFrame,
                                                       Flags<Types> types, Flags<Options> options)
  : QWidget(parent), m_matrix(matrix), m_convention(convention), m_firstFrame(firstFrame),
    m_secondFrame(secondFrame) {
  m_layout = new QVBoxLayout(this);
  m_layout->setContentsMargins(0, 0, 0, 0);

  m_frameNames = new QLabel(this);
  m_frameNames->setObjectName("frameNames");
  m_layout->addWidget(m_frameNames);
  // The label is made even when it is not wanted, so setFrameNames() and showMatrix() can set its
  // text without a test.
  m_frameNames->setVisible(types.test(Types::FrameNames));

  auto* gridWidget = new QWidget(this);
  auto* grid = new QGridLayout(gridWidget);
  grid->setContentsMargins(0, 0, 0, 0);
  // Fields run row by row: i = 6 is row 1, column 2, named "m12".
  for (int i = 0; i < 16; ++i) {
    auto* field = new QLineEdit(gridWidget);
    field->setObjectName(QString("m%1%2").arg(i / 4).arg(i % 4));
    field->setMinimumWidth(60);
    field->setMaximumWidth(110);
    grid->addWidget(field, i / 4, i % 4);
    connect(field, &QLineEdit::editingFinished, this, [this, i] { onFieldEdited(i); });
    m_fields[i] = field;
  }
  m_layout->addWidget(gridWidget);
  gridWidget->setVisible(types.test(Types::Matrix));

  auto* buttons = new QHBoxLayout;
  // Gives null for a button that was not asked for, which is why setReadOnly() tests the pointers.
  auto addButton = [&](Options option, const QString& text, auto onClick) -> QPushButton* {
    if (!options.test(option))
      return nullptr;
    auto* button = new QPushButton(text, this);
    buttons->addWidget(button);
    connect(button, &QPushButton::clicked, this, onClick);
    return button;
  };
  m_identityButton =
    addButton(Options::IdentityButton, tr("Identity"), [this] { changeByUser(Eigen::Matrix4d::Identity()); });
  m_invertButton = addButton(Options::InvertButton, tr("Invert"), [this] {
    const Eigen::FullPivLU<Eigen::Matrix4d> lu(m_matrix);
    // A singular matrix has no inverse, so the click then changes nothing.
    if (lu.isInvertible())
      changeByUser(lu.inverse());
  });
  // The pointer is not kept, as copying stays possible when the widget is read-only.
  addButton(Options::CopyButton, tr("Copy"), [this] { copyToClipboard(); });
  m_pasteButton = addButton(Options::PasteButton, tr("Paste"), [this] { pasteFromClipboard(); });
  if (buttons->count() > 0)
    m_layout->addLayout(buttons);
  else
    delete buttons;

  showMatrix();
}

TransformationMatrixWidget::~TransformationMatrixWidget() = default;

// Acts like an edit by the user: it emits matrixChanged if the matrix differs.
void TransformationMatrixWidget::setMatrix(const Eigen::Matrix4d& matrix) {
  changeByUser(matrix);
}

void TransformationMatrixWidget::setMatrixSilent(const Eigen::Matrix4d& matrix) {
  m_matrix = matrix;
  showMatrix();
}

void TransformationMatrixWidget::setFrameNames(const QString& firstFrame, const QString& secondFrame) {
  m_firstFrame = firstFrame;
  m_secondFrame = secondFrame;
  m_frameNames->setText(frameNamesText());
}

// The arrow follows the direction of the transformation: with first frame "Tracker" and second
// "Image", SecondToFirst gives "Image → Tracker".
QString TransformationMatrixWidget::frameNamesText() const {
  const QString arrow = QString::fromUtf8(" \u2192 ");
  if (m_convention == Pose::TransformationConvention::SecondToFirst)
    return m_secondFrame + arrow + m_firstFrame;
  return m_firstFrame + arrow + m_secondFrame;
}

// Restricts the user only; setMatrix() and setMatrixSilent() still change the matrix.
void TransformationMatrixWidget::setReadOnly(bool readOnly) {
  m_readOnly = readOnly;
  for (QLineEdit* field : m_fields)
    field->setReadOnly(readOnly);
  for (QPushButton* button : {m_identityButton, m_invertButton, m_pasteButton})
    if (button)
      button->setEnabled(!readOnly);
}

QString TransformationMatrixWidget::shownText(int index) const {
  // Each entry at the precision of its column's largest: a pose's rotation to six decimals,
  // so that -0.0600001 computed beside 0.992099 reads -0.06.
  const Eigen::Matrix<double, 4, 4, Eigen::RowMajor> rows = m_matrix;
  const double scale = NumberText::columnScale(rows.data(), 4, 4, index % 4);
  return QString::fromStdString(NumberText::forPerson(m_matrix(index / 4, index % 4), scale, kShownDigits));
}

void TransformationMatrixWidget::showMatrix() {
  // All sixteen are rewritten even after one edit, because a new largest entry can change how the
  // rest of its column is rounded.
  for (int i = 0; i < 16; ++i) {
    const double value = m_matrix(i / 4, i % 4);
    m_fields[i]->setText(shownText(i));
    m_fields[i]->setToolTip(QString::fromStdString(NumberText::format(value)));
    // Puts the start of a long number in view, with its sign and leading digits, and not its end.
    m_fields[i]->setCursorPosition(0);
  }
  m_frameNames->setText(frameNamesText());
}

void TransformationMatrixWidget::onFieldEdited(int index) {
  // A field left as shown keeps the value's every digit, which the field itself does not show.
  if (m_fields[index]->text() == shownText(index))
    return;
  const auto value = NumberText::parseDouble(m_fields[index]->text().trimmed().toStdString());
  if (!value || m_readOnly) {
    showMatrix();  // not a number: the field goes back to the value it shows
    return;
  }
  // Edited as a copy, since changeByUser() compares the new matrix with m_matrix to see whether
  // anything changed.
  Eigen::Matrix4d matrix = m_matrix;
  matrix(index / 4, index % 4) = *value;
  changeByUser(matrix);
}

void TransformationMatrixWidget::changeByUser(const Eigen::Matrix4d& matrix) {
  // No signal without a change, which also ends the loop when a listener sets the same matrix
  // again.
  if (matrix == m_matrix)
    return;
  // Stored and drawn before the signal, so a listener that reads the widget finds the new matrix.
  m_matrix = matrix;
  showMatrix();
  Q_EMIT matrixChanged(m_matrix);
}

void TransformationMatrixWidget::copyToClipboard() const {
  // Copies m_matrix and not the rounded field texts, in the form that pasteFromClipboard() reads
  // back.
  QApplication::clipboard()->setText(QString::fromStdString(PropertyValue<Eigen::Matrix4d>::toText(m_matrix)));
}

void TransformationMatrixWidget::pasteFromClipboard() {
  if (m_readOnly)
    return;
  const auto matrix = PropertyValue<Eigen::Matrix4d>::fromText(QApplication::clipboard()->text().toStdString());
  // Text that does not parse as a matrix leaves the present one as it is.
  if (matrix)
    changeByUser(*matrix);
}

}  // namespace Velkaron
