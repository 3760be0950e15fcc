#pragma once

#include "sdk/core/Flags.h"
#include "sdk/core/Pose.h"
#include "sdk/gui/GuiExport.h"

#include <Eigen/Core>

#include <QWidget>

#include <array>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace Velkaron {

/// An editor of a 4x4 matrix between two named coordinate frames.
///
/// The matrix is shown in a 4x4 grid of number fields under a line naming the frames in the
/// direction the convention says ("Probe → Tracker" for SecondToFirst). A field shows its
/// value to six significant digits, which its width holds whole ("0.993768", "-31.2872"); its
/// tool tip and "Copy" give every digit, and a field left as shown keeps the exact value, so
/// showing a matrix loses nothing. An edited field that is not a number goes back to its value. Every change
/// the user makes (a field, or a button) emits matrixChanged; setMatrixSilent shows a matrix
/// without emitting.
class VELKARON_GUI_EXPORT TransformationMatrixWidget : public QWidget {
  Q_OBJECT

public:
  /// Parts shown (values fixed, docs/sdk.md).
  enum class Types : unsigned {
    Matrix = 1,      ///< the grid of 16 fields
    FrameNames = 2,  ///< the line naming the two frames and the direction
  };
  /// Buttons offered under the grid (values fixed, docs/sdk.md).
  enum class Options : unsigned {
    None = 0,
    IdentityButton = 1,  ///< "Identity": sets the identity
    InvertButton = 2,    ///< "Invert": replaces the matrix by its inverse
    CopyButton = 4,      ///< "Copy": puts the 16 numbers (row by row) on the clipboard
    PasteButton = 8,     ///< "Paste": takes 16 numbers from the clipboard
  };

  TransformationMatrixWidget(const Eigen::Matrix4d& matrix, QWidget* parent = nullptr,
                             Pose::TransformationConvention convention = Pose::TransformationConvention::FirstToSecond,
                             const QString& firstFrame = {}, const QString& secondFrame = {},
                             Flags<Types> types = Flags<Types>(Types::Matrix) | Types::FrameNames,
                             Flags<Options> options = {});
  ~TransformationMatrixWidget() override;

  /// The matrix the fields show.
  Eigen::Matrix4d matrix() const { return m_matrix; }
  /// Shows `matrix` and emits matrixChanged when it differs from the one shown.
  void setMatrix(const Eigen::Matrix4d& matrix);
  /// Shows `matrix` without emitting matrixChanged.
  virtual void setMatrixSilent(const Eigen::Matrix4d& matrix);

  Pose::TransformationConvention convention() const { return m_convention; }
  void setFrameNames(const QString& firstFrame, const QString& secondFrame);
  const QString& firstFrameName() const { return m_firstFrame; }
  const QString& secondFrameName() const { return m_secondFrame; }
  /// The text of the frame-names line.
  QString frameNamesText() const;

  /// Read-only: the fields cannot be edited and the buttons that change the matrix are off.
  void setReadOnly(bool readOnly);
  bool isReadOnly() const { return m_readOnly; }

  /// The field of row r, column c (0..3).
  QLineEdit* field(int row, int column) const { return m_fields[row * 4 + column]; }
  /// The layout the editor's parts sit in, top to bottom; subclasses may insert their own.
  QVBoxLayout* editorLayout() const { return m_layout; }

Q_SIGNALS:
  void matrixChanged(const Eigen::Matrix4d& matrix);

private:
  /// The significant digits a field shows, at the scale of its column.
  static constexpr int kShownDigits = 6;
  QString shownText(int index) const;
  void showMatrix();
  void onFieldEdited(int index);
  void changeByUser(const Eigen::Matrix4d& matrix);
  void copyToClipboard() const;
  void pasteFromClipboard();

  Eigen::Matrix4d m_matrix;
  Pose::TransformationConvention m_convention;
  QString m_firstFrame;
  QString m_secondFrame;
  bool m_readOnly = false;
  QVBoxLayout* m_layout = nullptr;
  QLabel* m_frameNames = nullptr;
  std::array<QLineEdit*, 16> m_fields{};
  QPushButton* m_identityButton = nullptr;
  QPushButton* m_invertButton = nullptr;
  QPushButton* m_pasteButton = nullptr;
};

}  // namespace Velkaron
