/*
 * Frames a ready-made options widget in a titled, modeless tool window with a Close button below
 * it.
 */
#include "sdk/gui/DisplayOptionsDialog.h"

#include "sdk/lib/Data.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>

namespace Velkaron {

DisplayOptionsDialog::DisplayOptionsDialog(Data& data, GlView& view, QWidget* options, QWidget* parent)
    : QDialog(parent, Qt::Tool), m_data(&data), m_view(&view), m_options(options) {
  // Closing frees the dialog, so whoever keeps it needs a QPointer.
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  const QString name = data.name().empty() ? tr("(unnamed)") : QString::fromStdString(data.name());
  setWindowTitle(tr("Display Options: %1").arg(name));
  auto* layout = new QVBoxLayout(this);
  // Adding it reparents the widget to the dialog, which then deletes it.
  layout->addWidget(options);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // Close has the reject role, hence this signal.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
  layout->addWidget(buttons);
}

DisplayOptionsDialog::~DisplayOptionsDialog() = default;

}  // namespace Velkaron
