/*
 * Helpers for GUI tests that drive the console window. Console::Click runs a ribbon command the
 * way a user would: through its tool button if one exists, or otherwise by triggering the action,
 * but only when the action is enabled. WhenModal polls every 20 ms for a named modal dialog, runs
 * the given step on it once, and after the deadline reports a dialog that never appeared or
 * rejects any dialog still left open.
 */
#include "tests/console/shell/gui_support.h"

#include <QDialog>

#include "console/shell/ribbon.h"

namespace guitest {

QAction* Console::Command(int id) const { return frame->Ribbon()->Action(id); }

void Console::Click(int id) {
    QAction* a = Command(id);
    ASSERT_NE(a, nullptr);
    // The tool button carries the action's object name, so a click goes through the real widget.
    if (auto* button = frame->findChild<QToolButton*>(a->objectName())) {
        button->click();
    } else if (a->isEnabled()) {
        a->trigger();
    }
}

WhenModal::WhenModal(const QString& name, std::function<void(QWidget*)> step, int ms) {
    timer_ = new QTimer;
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    // The lambda copies the shared flag, so it does not reach through this.
    auto ran = ran_;
    QObject::connect(timer_, &QTimer::timeout, [=, timer = timer_] {
        QWidget* front = QApplication::activeModalWidget();
        if (!*ran && front && front->objectName() == name && front->isVisible()) {
            *ran = true;
            step(front);
            return;
        }
        // The timer keeps polling after the step has run and stops only at the deadline, so
        // dialogs left open by the step get caught.
        if (started->elapsed() > ms) {
            timer->stop();
            if (!*ran) ADD_FAILURE() << "dialog " << name.toStdString() << " never came up";
            while (QWidget* left = QApplication::activeModalWidget()) {
                if (auto* d = qobject_cast<QDialog*>(left)) {
                    ADD_FAILURE() << "closing the dialog left open: " << left->objectName().toStdString();
                    d->reject();
                    // Lets the rejected dialog close before the next modal widget is checked.
                    QApplication::processEvents();
                } else {
                    // A modal widget that is not a QDialog cannot be rejected, so the loop stops
                    // instead of spinning.
                    break;
                }
            }
        }
    });
    timer_->start(20);
}

WhenModal::~WhenModal() {
    timer_->stop();
    // The timer was created without a parent, so this is the only place it is freed.
    delete timer_;
}

}  // namespace guitest
