/*
 * Builds a page of forms for each block of the settings schema and moves values between these
 * forms and GlobalSettings. The constructor creates the forms through addForm(), which lays stored
 * values over the schema's and records the form in m_forms. Edits stay inside the forms until
 * apply() walks m_forms and writes the blocks back. Pages are addressed by index, so the page
 * list, the stacked widget, m_pageForms and m_pageNames must be filled in the same order.
 */
#include "sdk/gui/SettingsDialogWidget.h"

#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Properties.h"
#include "sdk/gui/PropertiesWidget.h"
#include "sdk/lib/SettingsDialog.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace Velkaron {

namespace {

// An empty "label" attribute counts as missing.
std::string settingsPageLabel(const Properties& schema) {
  const std::string label = schema.attribute("label").value_or(schema.name());
  return label.empty() ? schema.name() : label;
}

}  // namespace

SettingsDialogWidget::SettingsDialogWidget(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Settings"));
  auto* layout = new QVBoxLayout(this);
  auto* pagesRow = new QHBoxLayout;
  m_pageList = new QListWidget(this);
  m_pages = new QStackedWidget(this);
  pagesRow->addWidget(m_pageList, 1);
  pagesRow->addWidget(m_pages, 3);
  layout->addLayout(pagesRow);

  for (const auto& schema : SettingsDialog::m_customSettingsSchema.allSubProperties()) {
    // The index this page will have: m_pageForms grows at the end of the loop body, after the
    // page's groups were added under the same number.
    const int pageIndex = static_cast<int>(m_pageForms.size());
    auto* pageWidget = new QWidget(m_pages);
    auto* pageLayout = new QVBoxLayout(pageWidget);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    PropertiesWidget* form = addForm(*schema, pageIndex, pageWidget);
    pageLayout->addWidget(form);
    for (const auto& group : schema->allSubProperties()) {
      auto* box = new QGroupBox(QString::fromStdString(settingsPageLabel(*group)), pageWidget);
      auto* boxLayout = new QVBoxLayout(box);
      boxLayout->addWidget(addForm(*group, pageIndex, box));
      pageLayout->addWidget(box);
    }
    pageLayout->addStretch(1);
    m_pageList->addItem(QString::fromStdString(settingsPageLabel(*schema)));
    m_pages->addWidget(pageWidget);
    m_pageForms.push_back(form);
    m_pageNames.push_back(schema->name());
  }
  // Connected before the first row is selected, so that this selection already reaches the stacked
  // widget.
  connect(m_pageList, &QListWidget::currentRowChanged, m_pages, &QStackedWidget::setCurrentIndex);
  if (!m_pageForms.empty())
    m_pageList->setCurrentRow(0);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Apply | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialogWidget::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialogWidget::reject);
  connect(buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, &SettingsDialogWidget::apply);
}

SettingsDialogWidget::~SettingsDialogWidget() = default;

PropertiesWidget* SettingsDialogWidget::addForm(const Properties& schema, int page, QWidget* parent) {
  auto* form = new PropertiesWidget(schema, parent);
  // What the user stored last counts; the schema only supplies what was never stored.
  if (const auto stored = GlobalSettings::block(schema.name()))
    form->setValues(*stored);
  // The form belongs to its Qt parent; m_forms only points to it.
  m_forms.push_back({form, schema.name(), page});
  return form;
}

int SettingsDialogWidget::pageCount() const {
  return static_cast<int>(m_pageForms.size());
}

std::string SettingsDialogWidget::pageName(int i) const {
  return i >= 0 && i < pageCount() ? m_pageNames[i] : std::string();
}

QString SettingsDialogWidget::pageTitle(int i) const {
  return i >= 0 && i < pageCount() ? m_pageList->item(i)->text() : QString();
}

PropertiesWidget* SettingsDialogWidget::page(int i) const {
  return i >= 0 && i < pageCount() ? m_pageForms[i] : nullptr;
}

PropertiesWidget* SettingsDialogWidget::page(const std::string& settingsName) const {
  // Searches in the order the forms were added, so of two forms with the same name the first is
  // returned.
  for (const Form& form : m_forms)
    if (form.name == settingsName)
      return form.widget;
  return nullptr;
}

std::vector<std::string> SettingsDialogWidget::groupNames(int i) const {
  std::vector<std::string> names;
  // A page's own form carries the same page number as its groups and is left out by comparing
  // widgets.
  for (const Form& form : m_forms)
    if (form.page == i && form.widget != page(i))
      names.push_back(form.name);
  return names;
}

void SettingsDialogWidget::showPage(int i) {
  if (i >= 0 && i < pageCount())
    m_pageList->setCurrentRow(i);
}

void SettingsDialogWidget::apply() {
  for (const Form& form : m_forms) {
    const Properties& shown = form.widget->properties();
    if (shown.paramCount() == 0)
      continue;  // a page made only of groups stores nothing of its own
    // Entries of the stored block that the page does not show (settings of a newer version)
    // stay as they are.
    Properties stored = GlobalSettings::block(form.name).value_or(Properties(form.name));
    // Hidden parameters are written as well, since the form's block holds them without a control.
    for (const std::string& name : shown.paramNames()) {
      // Asked before setParamText() adds the parameter. Attributes are copied only for a new one,
      // so those already stored are kept.
      const bool isNew = !stored.hasParam(name);
      stored.setParamText(name, shown.paramText(name).value_or(""), shown.paramType(name));
      if (isNew)
        for (const auto& [key, value] : shown.paramAttributes(name))
          stored.setParamAttribute(name, key, value);
    }
    // The schema's block attributes are taken over only when the stored block has none.
    if (stored.attributes().empty())
      stored.setAttributes(shown.attributes());
    GlobalSettings::setBlock(stored);
  }
}

// Only OK is overridden: Cancel closes without calling apply(), but what the Apply button wrote
// earlier stays.
void SettingsDialogWidget::accept() {
  apply();
  QDialog::accept();
}

}  // namespace Velkaron
