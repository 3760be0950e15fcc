#include "sdk/gui/SettingsDialogWidget.h"

#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Properties.h"
#include "sdk/gui/PropertiesWidget.h"
#include "sdk/lib/SettingsDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace Velkaron {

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
    auto* form = new PropertiesWidget(*schema, m_pages);
    // What the user stored last counts; the schema only supplies what was never stored.
    if (const auto stored = GlobalSettings::block(schema->name()))
      form->setValues(*stored);
    const std::string label = schema->attribute("label").value_or(schema->name());
    m_pageList->addItem(QString::fromStdString(label.empty() ? schema->name() : label));
    m_pages->addWidget(form);
    m_forms.push_back(form);
    m_names.push_back(schema->name());
  }
  connect(m_pageList, &QListWidget::currentRowChanged, m_pages, &QStackedWidget::setCurrentIndex);
  if (!m_forms.empty())
    m_pageList->setCurrentRow(0);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Apply | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialogWidget::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialogWidget::reject);
  connect(buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, &SettingsDialogWidget::apply);
}

SettingsDialogWidget::~SettingsDialogWidget() = default;

int SettingsDialogWidget::pageCount() const {
  return static_cast<int>(m_forms.size());
}

std::string SettingsDialogWidget::pageName(int i) const {
  return i >= 0 && i < pageCount() ? m_names[i] : std::string();
}

QString SettingsDialogWidget::pageTitle(int i) const {
  return i >= 0 && i < pageCount() ? m_pageList->item(i)->text() : QString();
}

PropertiesWidget* SettingsDialogWidget::page(int i) const {
  return i >= 0 && i < pageCount() ? m_forms[i] : nullptr;
}

PropertiesWidget* SettingsDialogWidget::page(const std::string& settingsName) const {
  for (int i = 0; i < pageCount(); ++i)
    if (m_names[i] == settingsName)
      return m_forms[i];
  return nullptr;
}

void SettingsDialogWidget::showPage(int i) {
  if (i >= 0 && i < pageCount())
    m_pageList->setCurrentRow(i);
}

void SettingsDialogWidget::apply() {
  for (int i = 0; i < pageCount(); ++i) {
    const Properties& shown = m_forms[i]->properties();
    // Entries of the stored block that the page does not show (settings of a newer version)
    // stay as they are.
    Properties stored = GlobalSettings::block(m_names[i]).value_or(Properties(m_names[i]));
    for (const std::string& name : shown.paramNames()) {
      const bool isNew = !stored.hasParam(name);
      stored.setParamText(name, shown.paramText(name).value_or(""), shown.paramType(name));
      if (isNew)
        for (const auto& [key, value] : shown.paramAttributes(name))
          stored.setParamAttribute(name, key, value);
    }
    if (stored.attributes().empty())
      stored.setAttributes(shown.attributes());
    GlobalSettings::setBlock(stored);
  }
}

void SettingsDialogWidget::accept() {
  apply();
  QDialog::accept();
}

}  // namespace Velkaron
