/*
 * Checks the layer through which the GUI asks its questions, with a scoped responder standing in
 * for the user. While a responder lives, a dialog call is recorded as a request and gets the
 * responder's answer instead of opening a box. An answer that is absent or does not fit the dialog
 * falls back to the cancelling choice. The tests also cover nested responders and the wrapper that
 * turns an exception in a slot into one message and one log entry.
 */
#include "sdk/core/Log.h"
#include "sdk/gui/Dialogs.h"
#include "tests/support/gui/GuiTest.h"

#include <QDialog>

#include <optional>
#include <stdexcept>

namespace Velkaron::Testing {
namespace {

using DialogsTest = GuiTest;

// A slot's step that throws is logged and shown once, with the caller's prefix, and the
// exception stops there; a step that finishes shows and logs nothing.
TEST_F(DialogsTest, StepsOfSlotsReportTheirErrorsAndKeepThemInside) {
  Log::Capture log;
  Dialogs::ScopedResponder responder([](const Dialogs::Request&) { return std::nullopt; });
  bool ran = false;
  EXPECT_TRUE(Dialogs::runReportingErrors(nullptr, "Panel", "PanelLog", [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(responder.requests().empty());
  EXPECT_EQ(log.count(), 0u);

  // With the prefix "Crop" the message reads "Crop: no fan", in the dialog and in the log alike;
  // the call after it has no prefix and reports the exception's text alone.
  EXPECT_FALSE(Dialogs::runReportingErrors(
      nullptr, "Panel", "PanelLog", [] { throw std::runtime_error("no fan"); }, "Crop"));
  // runtime_error and invalid_argument share only std::exception as a base, so the pair shows that
  // catching is not tied to one branch of the hierarchy.
  EXPECT_FALSE(
      Dialogs::runReportingErrors(nullptr, "Panel", "PanelLog", [] { throw std::invalid_argument("bad size"); }));
  ASSERT_EQ(responder.requests().size(), 2u);
  EXPECT_EQ(responder.requests()[0].kind, Dialogs::Kind::Critical);
  EXPECT_EQ(responder.requests()[0].title, "Panel");
  EXPECT_EQ(responder.requests()[0].text, "Crop: no fan");
  EXPECT_EQ(responder.requests()[1].text, "bad size");
  EXPECT_EQ(log.count(Log::Error, "PanelLog", "Crop: no fan"), 1u);
  EXPECT_EQ(log.count(Log::Error, "PanelLog", "bad size"), 1u);
}

TEST_F(DialogsTest, ResponderAnswersAndRecordsEveryRequest) {
  // The branches return a button, a string and nothing, so the return type has to be named for all
  // of them to convert to it.
  Dialogs::ScopedResponder responder([](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
    switch (request.kind) {
    case Dialogs::Kind::Question:
      return QMessageBox::Yes;
    case Dialogs::Kind::OpenFile:
      return QString("/data/a.vkf");
    case Dialogs::Kind::Directory:
      return QString("/data");
    default:
      return std::nullopt;
    }
  });
  EXPECT_EQ(Dialogs::question(nullptr, "Title", "Replace?"), QMessageBox::Yes);
  EXPECT_EQ(Dialogs::getOpenFileName(nullptr, "Open", "/start", "Data (*.vkf)"), "/data/a.vkf");
  EXPECT_EQ(Dialogs::getExistingDirectory(nullptr, "Folder"), "/data");
  EXPECT_EQ(Dialogs::getSaveFileName(nullptr, "Save"), "");  // no answer: cancelled
  Dialogs::warning(nullptr, "Careful", "Something happened");

  const auto& requests = responder.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].kind, Dialogs::Kind::Question);
  EXPECT_EQ(requests[0].title, "Title");
  EXPECT_EQ(requests[0].text, "Replace?");
  EXPECT_EQ(requests[0].buttons, QMessageBox::Yes | QMessageBox::No);
  // For a file dialog the recorded text is the path it starts from, as there is no message to
  // record.
  EXPECT_EQ(requests[1].text, "/start");
  EXPECT_EQ(requests[1].filter, "Data (*.vkf)");
  EXPECT_EQ(requests[3].kind, Dialogs::Kind::SaveFile);
  EXPECT_EQ(requests[4].kind, Dialogs::Kind::Warning);
  EXPECT_EQ(requests[4].buttons, QMessageBox::Ok);
}

TEST_F(DialogsTest, UnansweredOrImpossibleAnswersGetTheSafeButton) {
  Dialogs::ScopedResponder responder([](const Dialogs::Request&) -> std::optional<Dialogs::Answer> {
    return QMessageBox::Save;  // offered by none of the boxes below
  });
  // Without a set of buttons the question offers Yes and No, and No is chosen; with Ok and Cancel
  // it is Cancel.
  EXPECT_EQ(Dialogs::question(nullptr, "", ""), QMessageBox::No);
  EXPECT_EQ(Dialogs::question(nullptr, "", "", QMessageBox::Ok | QMessageBox::Cancel), QMessageBox::Cancel);
  EXPECT_EQ(Dialogs::getOpenFileName(nullptr, "Open"), "");  // a button is no path
}

TEST_F(DialogsTest, RespondersNestAndExecClosesTheDialogWithTheAnswer) {
  QDialog dialog;
  dialog.setWindowTitle("Options");
  int finished = -1;
  QObject::connect(&dialog, &QDialog::finished, [&](int result) { finished = result; });
  // The cast to int makes the answer a plain dialog result code rather than one of the message box
  // buttons.
  Dialogs::ScopedResponder outer([](const Dialogs::Request&) { return Dialogs::Answer(int(QDialog::Rejected)); });
  {
    // The newest responder answers until its scope ends, then the outer one takes over again.
    Dialogs::ScopedResponder inner([](const Dialogs::Request&) { return Dialogs::Answer(int(QDialog::Accepted)); });
    EXPECT_EQ(Dialogs::exec(dialog), QDialog::Accepted);
    EXPECT_EQ(finished, QDialog::Accepted);
    ASSERT_EQ(inner.requests().size(), 1u);
    EXPECT_EQ(inner.requests()[0].title, "Options");
    EXPECT_EQ(inner.requests()[0].dialog, &dialog);
  }
  EXPECT_EQ(Dialogs::exec(dialog), QDialog::Rejected);
  // One request, not two: the one the inner responder answered was not passed on to the outer.
  EXPECT_EQ(outer.requests().size(), 1u);
}

TEST_F(DialogsTest, ButtonQuestionsAnswerAnOfferedIndexOrEscape) {
  // The third text is empty, so index 2 lies within the list and still counts as not offered.
  const QStringList buttons{"View", "Apply", ""};
  struct Case {
    std::optional<Dialogs::Answer> answer;
    int expected;
  };
  // An empty text offers no button; no answer, or one outside the buttons, is escape.
  for (const Case& c : {Case{1, 1}, Case{0, 0}, Case{2, -1}, Case{5, -1}, Case{std::nullopt, -1},
                        Case{QMessageBox::Yes, -1}}) {
    Dialogs::ScopedResponder responder([&](const Dialogs::Request&) { return c.answer; });
    EXPECT_EQ(Dialogs::questionWithButtons(nullptr, "Title", "Text", buttons), c.expected);
    ASSERT_EQ(responder.requests().size(), 1u);
    EXPECT_EQ(responder.requests()[0].kind, Dialogs::Kind::ButtonQuestion);
    EXPECT_EQ(responder.requests()[0].buttonTexts, buttons);
  }
}

}  // namespace
}  // namespace Velkaron::Testing
