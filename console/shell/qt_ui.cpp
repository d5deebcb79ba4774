#include "console/shell/qt_ui.h"

#include <QApplication>
#include <QMainWindow>
#include <QStatusBar>

#include "console/shell/keldor_doc.h"

namespace keldor {

namespace {

int g_busyDepth = 0;

// A dialog that waits for the person shows the normal arrow even inside a busy command.
struct ArrowWhileBusy {
    bool lifted = g_busyDepth > 0;
    ArrowWhileBusy() {
        if (lifted) QApplication::setOverrideCursor(Qt::ArrowCursor);
    }
    ~ArrowWhileBusy() {
        if (lifted) QApplication::restoreOverrideCursor();
    }
};

QMessageBox::Icon ToQt(UiIcon icon) {
    switch (icon) {
        case UiIcon::None: return QMessageBox::NoIcon;
        case UiIcon::Information: return QMessageBox::Information;
        case UiIcon::Exclamation: return QMessageBox::Warning;
        case UiIcon::Error: return QMessageBox::Critical;
        case UiIcon::Question: return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

QStatusBar* MainStatusBar() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* main = qobject_cast<QMainWindow*>(w)) return main->statusBar();
    return nullptr;
}

}  // namespace

void QtUi::OutputLine(std::string_view text, OutputKind kind) { doc_.OutputLine(text, kind); }

void QtUi::ShowMessage(std::string_view text, UiIcon icon) {
    Box(Owner(), text, icon, QMessageBox::Ok);
}

bool QtUi::AskYesNo(std::string_view text, UiIcon icon) {
    return Box(Owner(), text, icon, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

bool QtUi::PickUKey(int role, PickMode mode, bool forcePin) {
    ArrowWhileBusy arrow;
    return picker ? picker(role, mode, forcePin) : false;
}

bool QtUi::VerifyPin(int entryIndex) {
    ArrowWhileBusy arrow;
    return pinPrompt ? pinPrompt(entryIndex) : false;
}

void QtUi::ShowMessageOn(QWidget* owner, std::string_view text, UiIcon icon) {
    Box(owner ? owner : Owner(), text, icon, QMessageBox::Ok);
}

QWidget* QtUi::Owner() const {
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    if (QWidget* active = QApplication::activeWindow()) return active;
    return mainWindow_;
}

QMessageBox::StandardButton QtUi::Box(QWidget* owner, std::string_view text, UiIcon icon,
                                      QMessageBox::StandardButtons buttons) {
    QMessageBox box(ToQt(icon), "Keldor", QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                    buttons, owner);
    box.setObjectName("messageBox");
    ArrowWhileBusy arrow;
    return RunMessageBox(box);
}

QMessageBox::StandardButton QtUi::RunMessageBox(QMessageBox& box) {
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

BusyScope::BusyScope(const QString& status) {
    ++g_busyDepth;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (QStatusBar* bar = MainStatusBar()) bar->showMessage(status);
    // Paint the cursor and the text now: the caller is about to block until the device answers.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

BusyScope::~BusyScope() {
    --g_busyDepth;
    QApplication::restoreOverrideCursor();
    if (QStatusBar* bar = MainStatusBar()) bar->clearMessage();
}

int BusyScope::Depth() { return g_busyDepth; }

}  // namespace keldor
