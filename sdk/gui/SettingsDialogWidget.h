#pragma once

#include "sdk/gui/GuiExport.h"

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
/// A sub-block of a page block is a group of its own on that page (a titled box under the
/// page's parameters), stored under the sub-block's name: the "DICOM" page shows the options
/// of each DICOM dataset handler this way, each kept under the handler's display name.
///
/// Named apart from SettingsDialog, the Qt-free schema holder, which plug-ins reach without
/// the GUI library.
class VELKARON_GUI_EXPORT SettingsDialogWidget : public QDialog {
  Q_OBJECT

public:
  explicit SettingsDialogWidget(QWidget* parent = nullptr);
  ~SettingsDialogWidget() override;

  int pageCount() const;
  /// The settings name (block name) and title of page i.
  std::string pageName(int i) const;
  QString pageTitle(int i) const;
  /// The form of page i, or the form (page or group) of that settings name; null when there
  /// is none.
  PropertiesWidget* page(int i) const;
  PropertiesWidget* page(const std::string& settingsName) const;
  /// The settings names of the groups of page i, in order.
  std::vector<std::string> groupNames(int i) const;
  void showPage(int i);

  /// Writes every page into the global settings.
  void apply();

  void accept() override;

private:
  QListWidget* m_pageList = nullptr;
  QStackedWidget* m_pages = nullptr;
  /// One form per stored block: a page's own form or one of its groups.
  struct Form {
    PropertiesWidget* widget;
    std::string name;
    int page;
  };
  PropertiesWidget* addForm(const Properties& schema, int page, QWidget* parent);

  std::vector<Form> m_forms;
  /// Per page, its own form and its settings name.
  std::vector<PropertiesWidget*> m_pageForms;
  std::vector<std::string> m_pageNames;
};

}  // namespace Velkaron
