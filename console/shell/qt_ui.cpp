/*
 * Connects the console's UiPort to Qt. Output lines go to the document; messages and questions
 * pass through Box to RunMessageBox. File choices pass through ChooseIn to RunFileDialog, UKey
 * picking and PIN entry go to the installed callbacks, and long runs show a modal progress dialog.
 * BusyScope and ArrowWhileBusy share one depth counter. While any BusyScope lives, each box, file
 * dialog or UKey prompt pushes an arrow cursor over the wait cursor and pops it when the call
 * returns. Owner chooses the parent of each dialog: the open modal widget, else the active window,
 * else the main window.
 */
#include "console/shell/qt_ui.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QStatusBar>
#include <QVBoxLayout>

#include "console/shell/keldor_doc.h"
#include "console/shell/program_place.h"

namespace keldor {

namespace {

// Number of BusyScope objects alive; nested scopes each add one and remove one.
int g_busyDepth = 0;

// A dialog that waits for the person shows the normal arrow even inside a busy command.
struct ArrowWhileBusy {
    // Read once when the object is made, so the destructor restores only an override this object
    // pushed. Override cursors stack, so popping the arrow brings the wait cursor back.
    bool lifted = g_busyDepth > 0;
    ArrowWhileBusy() {
        if (lifted) QApplication::setOverrideCursor(Qt::ArrowCursor);
    }
    ~ArrowWhileBusy() {
        if (lifted) QApplication::restoreOverrideCursor();
    }
};

// Exclamation maps to Qt's Warning icon; a value outside the enum falls back to no icon.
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

// The first top-level QMainWindow found. With none, BusyScope still sets the cursor but shows no
// status text.
QStatusBar* MainStatusBar() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* main = qobject_cast<QMainWindow*>(w)) return main->statusBar();
    return nullptr;
}

// The progress of a long run: application-modal, so that no other command can start, and with no
// way to dismiss it before the run ends.
class ModalProgress : public QDialog {
public:
    // CustomizeWindowHint with only the title hint leaves the window with no close button.
    ModalProgress(const QString& text, QWidget* owner) : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
        setObjectName("progressDialog");
        setWindowTitle("Keldor");
        setWindowModality(Qt::ApplicationModal);
        auto* layout = new QVBoxLayout(this);
        text_ = text;
        label_ = new QLabel(text);
        label_->setObjectName("progressLabel");
        bar_ = new QProgressBar;
        bar_->setObjectName("progressBar");
        // A 0..0 range draws a moving busy bar until Step receives a real percentage.
        bar_->setRange(0, 0);
        bar_->setMinimumWidth(320);
        layout->addWidget(label_);
        layout->addWidget(bar_);
    }
    // The first text stays as the top line and the byte count replaces the second line. A negative
    // percent leaves the bar as it is.
    void Step(const QString& text, int percent) {
        label_->setText(text_ + "\n" + text);
        if (percent >= 0) {
            bar_->setRange(0, 100);
            bar_->setValue(percent);
        }
    }
    // Escape and the window manager's close both call reject, so leaving it empty keeps the dialog
    // open until EndProgress.
    void reject() override {}

private:
    QString text_;
    QLabel* label_;
    QProgressBar* bar_;
};

// "Log Files (*.log)|*.log|...||" as Qt's "Log Files (*.log);;...".
QString QtFilter(std::string_view filter) {
    // Entries alternate between name and pattern, and only the names are kept. "Log Files
    // (*.log)|*.log|All (*.*)|*.*||" splits into six parts. The names sit at 0, 2 and 4, and part
    // 4 is empty, so the result is "Log Files (*.log);;All (*.*)".
    QStringList parts = QString::fromUtf8(filter.data(), static_cast<qsizetype>(filter.size())).split('|');
    QStringList names;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        if (!parts[i].isEmpty()) names << parts[i];
    return names.join(";;");
}

}  // namespace

void QtUi::OutputLine(std::string_view text, OutputKind kind) { doc_.OutputLine(text, kind); }

void QtUi::ShowMessage(std::string_view text, UiIcon icon) {
    Box(Owner(), text, icon, QMessageBox::Ok);
}

// Any button other than Yes, including a box closed with Escape, counts as no.
bool QtUi::AskYesNo(std::string_view text, UiIcon icon) {
    return Box(Owner(), text, icon, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// Returns false when the shell has not installed a picker yet.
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

// A modal widget comes first, so a box raised from inside a dialog stays above that dialog.
QWidget* QtUi::Owner() const {
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    if (QWidget* active = QApplication::activeWindow()) return active;
    return mainWindow_;
}

QMessageBox::StandardButton QtUi::Box(QWidget* owner, std::string_view text, UiIcon icon,
                                      QMessageBox::StandardButtons buttons) {
    // Title is always "Keldor"; the text is read as UTF-8 with its explicit length.
    QMessageBox box(ToQt(icon), "Keldor", QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                    buttons, owner);
    box.setObjectName("messageBox");
    // Pushed just before exec and popped when Box returns, so the arrow covers only the box.
    ArrowWhileBusy arrow;
    return RunMessageBox(box);
}

QMessageBox::StandardButton QtUi::RunMessageBox(QMessageBox& box) {
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

// The save dialog starts in the working folder, unlike ChooseFile.
bool QtUi::ChooseSaveFile(std::string_view filter, std::string_view defaultExt, std::string* path) {
    return ChooseIn(QDir::currentPath(), FileChoice::Save, filter, defaultExt, {}, path);
}

bool QtUi::ChooseFile(FileChoice kind, std::string_view filter, std::string_view defaultExt,
                      std::string_view defaultName, std::string* path) {
    // Installed, the program's folder is no place for the administrator's files: the dialog starts
    // in the home folder then.
    const ProgramPlace program = ThisProgram();
    // From the build tree the dialog starts in the program's folder; installed, in the home
    // folder.
    const QString folder = program.inBuildTree ? QString::fromStdString(program.dir.string()) : QDir::homePath();
    return ChooseIn(folder, kind, filter, defaultExt, defaultName, path);
}

bool QtUi::ChooseIn(const QString& folder, FileChoice kind, std::string_view filter, std::string_view defaultExt,
                    std::string_view defaultName, std::string* path) {
    QFileDialog dialog(Owner(), QString(), folder, QtFilter(filter));
    const bool save = kind == FileChoice::Save;
    dialog.setObjectName(save ? "saveFileDialog" : "openFileDialog");
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    QString ext = QString::fromUtf8(defaultExt.data(), static_cast<qsizetype>(defaultExt.size()));
    // QFileDialog takes the suffix without a dot: ".log" becomes "log", and "log" is left as it
    // is.
    dialog.setDefaultSuffix(ext.startsWith('.') ? ext.mid(1) : ext);
    if (!defaultName.empty())
        dialog.selectFile(QString::fromUtf8(defaultName.data(), static_cast<qsizetype>(defaultName.size())));
    ArrowWhileBusy arrow;
    QString chosen = RunFileDialog(dialog);
    // Empty means cancelled; path is left untouched.
    if (chosen.isEmpty()) return false;
    *path = chosen.toStdString();
    return true;
}

QString QtUi::RunFileDialog(QFileDialog& dialog) {
    // Rejected, or accepted with nothing selected, both give an empty string.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().first();
}

void QtUi::BeginProgress(std::string_view text) {
    // Replaces any progress dialog still open. The QPointer is null when there is none, and
    // deleting null does nothing.
    auto* dialog = new ModalProgress(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), Owner());
    delete progress_.data();
    progress_ = dialog;
    dialog->show();
    // Lets the dialog paint before the caller goes back to blocking work.
    QApplication::processEvents();
}

void QtUi::Progress(uint64_t done, uint64_t total) {
    auto* dialog = static_cast<ModalProgress*>(progress_.data());
    if (!dialog) return;
    // 512 of 2048 bytes gives 25. A total of 0 gives -1, which keeps the busy bar.
    int percent = total > 0 ? static_cast<int>(done * 100 / total) : -1;
    dialog->Step(QString("已完成 %1 字节").arg(done), percent);
    // Painting and timers go on; input to other windows is refused while the progress is modal.
    QApplication::processEvents();
}

// The QPointer turns null when the dialog is deleted, so a later Progress call returns early.
void QtUi::EndProgress() { delete progress_.data(); }

BusyScope::BusyScope(const QString& status) {
    ++g_busyDepth;
    // One wait cursor is pushed per scope, matched by one restore in the destructor.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (QStatusBar* bar = MainStatusBar()) bar->showMessage(status);
    // Paint the cursor and the text now: the caller is about to block until the device answers.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// The status text is cleared even when an outer scope is still open.
BusyScope::~BusyScope() {
    --g_busyDepth;
    QApplication::restoreOverrideCursor();
    if (QStatusBar* bar = MainStatusBar()) bar->clearMessage();
}

// Read through the same counter ArrowWhileBusy uses.
int BusyScope::Depth() { return g_busyDepth; }

}  // namespace keldor
