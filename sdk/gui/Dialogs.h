#pragma once

#include "sdk/gui/GuiExport.h"

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

class QDialog;
class QWidget;

namespace Velkaron {

/// The one way the GUI asks the user something modally: message boxes, file dialogs and
/// modal dialogs all go through here, so that tests can answer them without blocking.
///
/// Normally each function shows the real Qt dialog. While a responder is installed
/// (ScopedResponder), nothing is shown: every request is recorded and handed to the
/// responder, whose answer is returned as if the user had given it. A responder that has no
/// answer (std::nullopt) gets the safe answer: Cancel / No for message boxes (the escape
/// button), an empty path for file dialogs, QDialog::Rejected for dialogs.
class VELKARON_GUI_EXPORT Dialogs {
public:
  enum class Kind {
    Information,
    Warning,
    Critical,
    Question,
    OpenFile,
    SaveFile,
    Directory,
    Dialog,
    ButtonQuestion,  ///< a question with text buttons; answered by the button's index (int)
  };

  /// What was asked.
  struct Request {
    Kind kind;
    QString title;
    QString text;  ///< the message, or the start folder / file of a file dialog
    QString filter;  ///< file dialogs' name filter
    QMessageBox::StandardButtons buttons = QMessageBox::NoButton;
    /// Kind::Dialog: the dialog, which the responder may fill in. Valid only while the
    /// responder is asked: dialogs are usually destroyed right after they closed.
    QDialog* dialog = nullptr;
    /// Kind::ButtonQuestion: the texts of the buttons, by index.
    QStringList buttonTexts = {};
  };

  /// A message box's button, a chosen path, or a dialog's result code.
  using Answer = std::variant<QMessageBox::StandardButton, QString, int>;
  using Responder = std::function<std::optional<Answer>(const Request&)>;

  Dialogs() = delete;

  static void information(QWidget* parent, const QString& title, const QString& text);
  static void warning(QWidget* parent, const QString& title, const QString& text);
  static void critical(QWidget* parent, const QString& title, const QString& text);
  /// Runs a slot's `step`: an exception it throws is logged at level 4 under `logCategory`
  /// and shown as a critical message ("what: reason" when `what` is given), so that none
  /// crosses the event loop that called the slot. Returns whether the step finished.
  static bool runReportingErrors(QWidget* parent, const QString& title, std::string_view logCategory,
                                 const std::function<void()>& step, const QString& what = {});
  /// Returns the button chosen; Yes | No by default.
  static QMessageBox::StandardButton question(
    QWidget* parent, const QString& title, const QString& text,
    QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

  /// A question with one button per non-empty text; returns the index of the button chosen in
  /// `buttonTexts`, or -1 when the user escaped. `defaultButton` is the index of the default.
  static int questionWithButtons(QWidget* parent, const QString& title, const QString& text,
                                 const QStringList& buttonTexts, int defaultButton = 0);
  /// Empty when the user cancelled.
  static QString getOpenFileName(QWidget* parent, const QString& caption, const QString& dir = {},
                                 const QString& filter = {});
  static QString getSaveFileName(QWidget* parent, const QString& caption, const QString& dir = {},
                                 const QString& filter = {});
  static QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& dir = {});

  /// Runs `dialog` modally (QDialog::exec) and returns its result code.
  static int exec(QDialog& dialog);

  /// Installs a responder for its lifetime (they nest: the innermost answers) and records the
  /// requests made meanwhile.
  class ScopedResponder {
  public:
    explicit ScopedResponder(Responder responder);
    ~ScopedResponder();
    ScopedResponder(const ScopedResponder&) = delete;
    ScopedResponder& operator=(const ScopedResponder&) = delete;

    const std::vector<Request>& requests() const { return m_requests; }

  private:
    friend class Dialogs;
    Responder m_responder;
    std::vector<Request> m_requests;
    ScopedResponder* m_previous;
  };

private:
  static ScopedResponder* current();
  static std::optional<Answer> respond(ScopedResponder& responder, const Request& request);
  static QMessageBox::StandardButton messageBox(QWidget* parent, Kind kind, const QString& title,
                                                const QString& text, QMessageBox::StandardButtons buttons,
                                                QMessageBox::StandardButton defaultButton);
};

}  // namespace Velkaron
