#pragma once

#include <QDialog>

#include <string>
#include <vector>

class QListWidget;
class QStackedWidget;

namespace Velkaron {

class Properties;
class PropertiesWidget;

/// The application's settings dialog: one page per block of the settings schema
/// (SettingsDialog::m_customSettingsSchema, sdk/lib/SettingsDialog.h, where plug-ins add
/// their pages).
///
/// A page is titled with the block's "label" attribute (else its name) and shows one control
/// per parameter (PropertiesWidget). It starts from the values stored in the global settings
/// block of the page's name, else the schema's. OK and Apply write every page's values back
/// into the global settings (GlobalSettings::setBlock on the stored block, other entries of it
/// kept); Cancel writes nothing.
///
/// Named apart from SettingsDialog, the Qt-free schema holder, which plug-ins reach without
/// the GUI library.
class SettingsDialogWidget : public QDialog {
  Q_OBJECT

public:
  explicit SettingsDialogWidget(QWidget* parent = nullptr);
  ~SettingsDialogWidget() override;

  int pageCount() const;
  /// The settings name (block name) and title of page i.
  std::string pageName(int i) const;
  QString pageTitle(int i) const;
  /// The form of page i, or of the page of that settings name; null when there is none.
  PropertiesWidget* page(int i) const;
  PropertiesWidget* page(const std::string& settingsName) const;
  void showPage(int i);

  /// Writes every page into the global settings.
  void apply();

  void accept() override;

private:
  QListWidget* m_pageList = nullptr;
  QStackedWidget* m_pages = nullptr;
  std::vector<PropertiesWidget*> m_forms;
  std::vector<std::string> m_names;
};

}  // namespace Velkaron
