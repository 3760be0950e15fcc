/*
 * Runs a modal dialog over a calibration store that belongs to the caller, and writes the store to
 * disk only after the user accepts. The editor widget and the merge button work on that same
 * store, so a merge is in the caller's object at once and Cancel merely skips the write.
 */
#include "us/calibration/SweepCalibrationFileDialog.h"

#include "sdk/gui/Dialogs.h"
#include "sdk/gui/OpenFileDialog.h"
#include "us/calibration/SweepCalibrationData.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/calibration/SweepCalibrationDataWidget.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace Velkaron::US {

namespace {
void mergeCalibrationFile(QDialog& dialog, SweepCalibrationData& store) {
  const QString file = QtHelpers::getOpenFilename(&dialog, "SweepCalibrationDataWidget/Merge",
                                                  QObject::tr("Select a file"), "*.vkc");
  // An empty name means that no file was picked, so the store stays as it is and no message
  // appears.
  if (file.isEmpty())
    return;
  if (std::optional<SweepCalibrationData> other = SweepCalibrationDataIO::load(file.toStdString()))
    store.append(*other);
  else
    Dialogs::critical(&dialog, QObject::tr("Merge calibration file"), QObject::tr("Could not merge calibration file"));
}
}  // namespace

bool SweepCalibrationFileDialog::edit(const std::string& path, SweepCalibrationData& store) {
  QDialog dialog;
  dialog.setWindowTitle(QObject::tr("Edit Sweep Calibration File"));
  auto* editor = new SweepCalibrationDataWidget;
  editor->setCalibrationData(&store);
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  auto* mergeButton = new QPushButton(QObject::tr("Merge calibration file ..."));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
  QObject::connect(buttons->button(QDialogButtonBox::Save), &QPushButton::pressed, &dialog, &QDialog::accept);
  QObject::connect(buttons->button(QDialogButtonBox::Cancel), &QPushButton::pressed, &dialog, &QDialog::reject);
  // The references may be captured because the button lives inside the dialog and the store
  // belongs to the caller, so both outlive a click.
  QObject::connect(mergeButton, &QPushButton::clicked, &dialog, [&dialog, &store] { mergeCalibrationFile(dialog, store); });
  auto* row = new QHBoxLayout;
  row->addWidget(mergeButton);
  row->addWidget(buttons);
  // A layout built on the dialog makes the dialog the parent of the widgets added below, which
  // frees them with it.
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(editor);
  layout->addWidget(line);
  layout->addLayout(row);

  if (Dialogs::exec(dialog) != QDialog::Accepted)
    return false;
  if (SweepCalibrationDataIO::save(path, store))
    return true;
  // The dialog has already closed here, so the message has no parent window.
  Dialogs::critical(nullptr, QObject::tr("Edit Sweep Calibration File"),
                    QObject::tr("Could not save calibration file %1").arg(QString::fromStdString(path)));
  return false;
}

}  // namespace Velkaron::US
