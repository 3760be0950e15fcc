/*
 * Draws the progress of running tasks in a label, a bar and a cancel button of a status bar. A
 * task enters the shared Display's list when it is built, calls refresh() when what it shows
 * changes, and leaves the list when it is destroyed. refresh() carries the update to the GUI
 * thread, where show() picks the task to draw and sets the widgets. The mutex guards the task
 * list; the display object and its tasks share ownership of Display, so either side may end first.
 */
#include "sdk/gui/StatusBarProgress.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QStatusBar>
#include <QThread>
#include <QToolButton>

#include <algorithm>
#include <mutex>
#include <vector>

namespace Velkaron {

/// The widgets and the running tasks, shared with the tasks so they may outlive the display.
struct StatusBarProgress::Display : std::enable_shared_from_this<StatusBarProgress::Display> {
  // Qt sets these to null when the widgets are deleted, so a task that ends after the window finds
  // null and not a dangling pointer.
  QPointer<QStatusBar> statusBar;
  QPointer<QLabel> label;
  QPointer<QProgressBar> bar;
  QPointer<QToolButton> cancelButton;
  std::mutex mutex;
  std::vector<const ProgressTask*> tasks;  // oldest first

  static constexpr int kEndingShownMs = 10000;

  void add(const ProgressTask* task) {
    {
      const std::lock_guard lock(mutex);
      tasks.push_back(task);
    }
    // Called after the lock is released: on the GUI thread refresh() runs show() directly, which
    // locks the same non-recursive mutex.
    refresh();
  }
  void cancelAll() {
    // Held through the calls: a task's destructor needs this lock in remove(), so no listed task
    // can be destroyed while it is being cancelled.
    const std::lock_guard lock(mutex);
    for (const ProgressTask* task : tasks)
      const_cast<ProgressTask*>(task)->cancel();
  }
  // The task leaves the list first, so the refresh shows the newest one left: with A and B
  // running, the end of B brings A back.
  void remove(const ProgressTask* task) {
    {
      const std::lock_guard lock(mutex);
      tasks.erase(std::remove(tasks.begin(), tasks.end(), task), tasks.end());
    }
    // The bar goes with the task: the status bar's message keeps how it ended.
    refresh(task->isHidden() ? QString() : QString::fromStdString(task->description() + " (" + task->ending() + ")"));
  }

  /// Shows the newest task now on the GUI thread, else queues the update there; `ending`, when
  /// given, becomes the status bar's message.
  void refresh(const QString& ending = QString()) {
    QStatusBar* target = statusBar.data();
    if (!target)
      return;
    if (QThread::currentThread() == target->thread()) {
      show(true, ending);
      return;
    }
    // The queued call holds no ownership: if the display and its tasks are gone by the time it
    // runs, lock() gives null and nothing is drawn.
    std::weak_ptr<Display> weak = weak_from_this();
    QMetaObject::invokeMethod(target, [weak, ending] {
      if (auto display = weak.lock())
        display->show(false, ending);
    }, Qt::QueuedConnection);
  }

  void show(bool repaintNow, const QString& ending) {
    if (!ending.isEmpty() && statusBar)
      statusBar->showMessage(ending, kEndingShownMs);
    if (!label || !bar)
      return;
    // The values are copied under the lock and used after it, because a task on another thread may
    // be destroyed as soon as the lock is free.
    std::string text;
    int steps = 0, step = 0;
    bool running = false;
    {
      const std::lock_guard lock(mutex);
      // The list is oldest first, so the search runs backwards to find the newest task that is not
      // hidden.
      const auto shown = std::find_if(tasks.rbegin(), tasks.rend(), [](const ProgressTask* t) { return !t->isHidden(); });
      if (shown != tasks.rend()) {
        running = true;
        text = (*shown)->description();
        steps = (*shown)->steps();
        step = (*shown)->progress();
      }
    }
    label->setVisible(running);
    bar->setVisible(running);
    if (cancelButton)
      cancelButton->setVisible(running);
    if (!running)
      return;
    label->setText(QString::fromStdString(text));
    bar->setRange(0, std::max(steps, 0));  // 0..0: a busy bar
    bar->setValue(steps > 0 ? step : 0);
    // repaint() draws without waiting for the event loop, which does not run while the work holds
    // the GUI thread. A queued update already runs in the loop and leaves the drawing to it.
    if (repaintNow) {
      label->repaint();
      bar->repaint();
    }
  }
};

namespace {

class StatusBarProgressTask : public ProgressTask {
public:
  StatusBarProgressTask(int steps, std::string description, std::shared_ptr<StatusBarProgress::Display> display)
    : ProgressTask(steps, std::move(description)), m_display(std::move(display)) {
    // Comes last, when the base and the fields are ready: add() may read this task at once through
    // show().
    m_display->add(this);
  }
  // The ProgressTask part is still alive here, which remove() needs to read the description and
  // the ending.
  ~StatusBarProgressTask() override { m_display->remove(this); }

protected:
  void changed() override {
    // Reporting every step of a long loop would flood the event loop: only a change of the
    // shown percentage or text is drawn.
    const int percent = steps() > 0 ? 100 * progress() / steps() : progress();
    std::string text = description();
    {
      const std::lock_guard lock(m_shownMutex);
      if (percent == m_shownPercent && text == m_shownDescription && isHidden() == m_shownHidden)
        return;
      m_shownPercent = percent;
      m_shownHidden = isHidden();
      m_shownDescription = std::move(text);
    }
    m_display->refresh();
  }

private:
  std::shared_ptr<StatusBarProgress::Display> m_display;
  std::mutex m_shownMutex;
  // No real percentage, so a first report at progress 0 differs from it and is drawn.
  int m_shownPercent = -1;
  bool m_shownHidden = false;
  std::string m_shownDescription;
};

}  // namespace

StatusBarProgress::StatusBarProgress(QStatusBar* statusBar) : m_display(std::make_shared<Display>()) {
  m_display->statusBar = statusBar;
  auto* label = new QLabel(statusBar);
  auto* bar = new QProgressBar(statusBar);
  bar->setMaximumWidth(220);
  bar->setTextVisible(true);
  statusBar->addPermanentWidget(label);
  auto* cancel = new QToolButton(statusBar);
  cancel->setObjectName("cancelProgress");
  cancel->setText(QObject::tr("Cancel"));
  cancel->setToolTip(QObject::tr("Stop the running work at its next step"));
  statusBar->addPermanentWidget(bar);
  statusBar->addPermanentWidget(cancel);
  label->hide();
  bar->hide();
  cancel->hide();
  m_display->label = label;
  m_display->bar = bar;
  m_display->cancelButton = cancel;
  // Weak, so that the button's connection does not keep Display alive.
  std::weak_ptr<Display> weak = m_display;
  QObject::connect(cancel, &QToolButton::clicked, [weak] {
    if (auto display = weak.lock())
      display->cancelAll();
  });
}

StatusBarProgress::~StatusBarProgress() {
  // Running tasks keep the shared state; the widgets go with the status bar.
  delete m_display->label.data();
  delete m_display->bar.data();
  delete m_display->cancelButton.data();
}

void StatusBarProgress::cancelAll() { m_display->cancelAll(); }

// The caller owns the task; destroying it takes it off the display.
std::unique_ptr<ProgressTask> StatusBarProgress::addTask(int steps, std::string description) {
  return std::make_unique<StatusBarProgressTask>(steps, std::move(description), m_display);
}

// isHidden() reflects what show() set; isVisible() would also be false while the window itself is
// not on screen.
bool StatusBarProgress::isShowing() const { return m_display->bar && !m_display->bar->isHidden(); }
QString StatusBarProgress::shownText() const { return m_display->label ? m_display->label->text() : QString(); }
// In steps, not percent: step 3 of 12 gives 3, while the bar reads 25%.
int StatusBarProgress::shownValue() const { return m_display->bar ? m_display->bar->value() : 0; }

}  // namespace Velkaron
