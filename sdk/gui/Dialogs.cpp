/*
 * Routes every modal question either to the real Qt dialog or, while a ScopedResponder exists, to
 * that responder. The public functions build a Request, respond() records it and asks the
 * responder, and answerAs() extracts the type the question needs; a missing or mistyped answer
 * becomes the cancelling result. Responders form a stack through their m_previous pointers, with
 * the innermost one answering.
 */
#include "sdk/gui/Dialogs.h"

#include "sdk/core/Log.h"
#include "sdk/gui/FileDialogSettings.h"

#include <QDialog>
#include <QFileDialog>
#include <QPushButton>

namespace Velkaron {

namespace {

// GUI code runs on one thread, so the innermost responder is a plain pointer.
Dialogs::ScopedResponder* innermost = nullptr;

// Gives nullopt both when there is no answer and when the answer holds another type. An int
// returned for a file dialog thus ends as an empty path, just like a cancelled dialog.
template <typename T>
std::optional<T> answerAs(const std::optional<Dialogs::Answer>& answer) {
  if (answer)
    if (const T* value = std::get_if<T>(&*answer))
      return *value;
  return std::nullopt;
}

// What a user who closes the box without choosing gets: the escape button.
QMessageBox::StandardButton safeButton(QMessageBox::StandardButtons buttons) {
  // The order is the preference: Yes | No gives No, Yes | No | Cancel gives Cancel, and a lone Ok
  // gives Ok. A set with none of these, such as Retry | Ignore, gives NoButton.
  for (QMessageBox::StandardButton button : {QMessageBox::Cancel, QMessageBox::No, QMessageBox::Abort,
                                             QMessageBox::Close, QMessageBox::Ok})
    if (buttons.testFlag(button))
      return button;
  return QMessageBox::NoButton;
}

}  // namespace

Dialogs::ScopedResponder::ScopedResponder(Responder responder)
  : m_responder(std::move(responder)), m_previous(innermost) {
  // The initializer list has already saved the outer responder in m_previous, so overwriting the
  // pointer loses nothing.
  innermost = this;
}

Dialogs::ScopedResponder::~ScopedResponder() {
  // Correct only if responders are destroyed in reverse order of creation, as local variables are.
  innermost = m_previous;
}

Dialogs::ScopedResponder* Dialogs::current() {
  return innermost;
}

std::optional<Dialogs::Answer> Dialogs::respond(ScopedResponder& responder, const Request& request) {
  // Recorded before asking, so the request is listed even if the responder is empty or throws. The
  // responder gets the caller's request, not the stored copy: a dialog opened from within the
  // responder may grow the vector and move its elements.
  responder.m_requests.push_back(request);
  if (!responder.m_responder)
    return std::nullopt;
  return responder.m_responder(request);
}

QMessageBox::StandardButton Dialogs::messageBox(QWidget* parent, Kind kind, const QString& title, const QString& text,
                                                QMessageBox::StandardButtons buttons,
                                                QMessageBox::StandardButton defaultButton) {
  if (ScopedResponder* responder = current()) {
    const auto answer = answerAs<QMessageBox::StandardButton>(respond(*responder, {kind, title, text, {}, buttons}));
    // An answer that is not one of the buttons offered would be something no user could do.
    if (answer && buttons.testFlag(*answer))
      return *answer;
    return safeButton(buttons);
  }
  switch (kind) {
  case Kind::Information:
    return QMessageBox::information(parent, title, text, buttons, defaultButton);
  case Kind::Warning:
    return QMessageBox::warning(parent, title, text, buttons, defaultButton);
  case Kind::Critical:
    return QMessageBox::critical(parent, title, text, buttons, defaultButton);
  default:
    return QMessageBox::question(parent, title, text, buttons, defaultButton);
  }
}

void Dialogs::information(QWidget* parent, const QString& title, const QString& text) {
  messageBox(parent, Kind::Information, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

void Dialogs::warning(QWidget* parent, const QString& title, const QString& text) {
  messageBox(parent, Kind::Warning, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

void Dialogs::critical(QWidget* parent, const QString& title, const QString& text) {
  messageBox(parent, Kind::Critical, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

bool Dialogs::runReportingErrors(QWidget* parent, const QString& title, std::string_view logCategory,
                                 const std::function<void()>& step, const QString& what) {
  try {
    step();
    return true;
  } catch (const std::exception& error) {
    const QString reason = QString::fromUtf8(error.what());
    const QString message = what.isEmpty() ? reason : what + ": " + reason;
    // Logged first, because the message box blocks until the user dismisses it. With `what` "Save"
    // and the error "disk full", both read "Save: disk full".
    Log::error(logCategory, message.toStdString());
    critical(parent, title, message);
    return false;
  }
}

QMessageBox::StandardButton Dialogs::question(QWidget* parent, const QString& title, const QString& text,
                                              QMessageBox::StandardButtons buttons,
                                              QMessageBox::StandardButton defaultButton) {
  return messageBox(parent, Kind::Question, title, text, buttons, defaultButton);
}

int Dialogs::questionWithButtons(QWidget* parent, const QString& title, const QString& text,
                                 const QStringList& buttonTexts, int defaultButton) {
  if (ScopedResponder* responder = current()) {
    Request request{Kind::ButtonQuestion, title, text, {}, QMessageBox::NoButton, nullptr, buttonTexts};
    // No answer, or one that is not an int, becomes -1. For the texts {"Keep", "", "Replace"} the
    // indices 0 and 2 are accepted, while 1 has no button and gives -1 as well.
    const int index = answerAs<int>(respond(*responder, request)).value_or(-1);
    // Only a button that was offered can be pressed.
    const bool offered = index >= 0 && index < buttonTexts.size() && !buttonTexts[index].isEmpty();
    return offered ? index : -1;
  }
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
  std::vector<QAbstractButton*> buttons;
  for (int i = 0; i < buttonTexts.size(); ++i) {
    // An empty text leaves a null placeholder, so that positions in `buttons` stay equal to
    // indices in `buttonTexts`.
    buttons.push_back(buttonTexts[i].isEmpty() ? nullptr : box.addButton(buttonTexts[i], QMessageBox::AcceptRole));
    if (i == defaultButton && buttons.back())
      box.setDefaultButton(static_cast<QPushButton*>(buttons.back()));
  }
  box.exec();
  // The null check matters when the box closed without a click: clickedButton() is then null and
  // would match a placeholder, returning the index of a button that was never shown.
  for (size_t i = 0; i < buttons.size(); ++i)
    if (buttons[i] && buttons[i] == box.clickedButton())
      return static_cast<int>(i);
  return -1;
}

QString Dialogs::getOpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
  if (ScopedResponder* responder = current())
    return answerAs<QString>(respond(*responder, {Kind::OpenFile, caption, dir, filter})).value_or(QString());
  // A named local lives until the function returns and so covers the whole time the dialog is
  // open; a temporary would be gone before it opened.
  const FileDialogSettings dialogSettings;  // the dialog's own settings file, through the gate
  return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString Dialogs::getSaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
  if (ScopedResponder* responder = current())
    return answerAs<QString>(respond(*responder, {Kind::SaveFile, caption, dir, filter})).value_or(QString());
  const FileDialogSettings dialogSettings;  // the dialog's own settings file, through the gate
  return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

QString Dialogs::getExistingDirectory(QWidget* parent, const QString& caption, const QString& dir) {
  if (ScopedResponder* responder = current())
    return answerAs<QString>(respond(*responder, {Kind::Directory, caption, dir})).value_or(QString());
  const FileDialogSettings dialogSettings;  // the dialog's own settings file, through the gate
  return QFileDialog::getExistingDirectory(parent, caption, dir);
}

int Dialogs::exec(QDialog& dialog) {
  if (ScopedResponder* responder = current()) {
    Request request{Kind::Dialog, dialog.windowTitle(), {}, {}, QMessageBox::NoButton, &dialog};
    // The responder may have filled in the dialog's fields through request.dialog by now. Without
    // an int answer the dialog is rejected, so done() runs with QDialog::Rejected and that code is
    // returned.
    const int result = answerAs<int>(respond(*responder, request)).value_or(QDialog::Rejected);
    // Leave the dialog as closing it with that result would (accept() applies its values).
    if (result == QDialog::Accepted)
      dialog.accept();
    else
      dialog.done(result);
    return result;
  }
  return dialog.exec();
}

}  // namespace Velkaron
