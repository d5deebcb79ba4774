// The Ui port of the running console: output lines go to the document, questions and messages to
// message boxes, key picking and PIN prompts to the UKey dialogs. This is the one place that opens
// a message box, so a test can answer every one of them by overriding RunMessageBox.
#pragma once

#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <functional>
#include <memory>

#include "console/session/ui_port.h"

namespace keldor {

class CKeldorDoc;

class QtUi : public UiPort {
public:
    explicit QtUi(CKeldorDoc& doc) : doc_(doc) {}
    ~QtUi() override = default;

    void OutputLine(std::string_view text, OutputKind kind) override;
    void ShowMessage(std::string_view text, UiIcon icon) override;
    bool AskYesNo(std::string_view text, UiIcon icon) override;
    bool PickUKey(int role, PickMode mode, bool forcePin) override;
    bool VerifyPin(int entryIndex) override;

    // A message box owned by a given window (the removal notice is owned by the dialog it closes).
    void ShowMessageOn(QWidget* owner, std::string_view text, UiIcon icon);

    // The window that owns message boxes when no dialog is open.
    void SetMainWindow(QWidget* window) { mainWindow_ = window; }

    bool ChooseSaveFile(std::string_view filter, std::string_view defaultExt, std::string* path) override;
    bool ChooseFile(FileChoice kind, std::string_view filter, std::string_view defaultExt,
                    std::string_view defaultName, std::string* path) override;
    void BeginProgress(std::string_view text) override;
    void Progress(uint64_t done, uint64_t total) override;
    void EndProgress() override;

    // Installed by the shell once the UKey dialogs exist.
    std::function<bool(int role, PickMode mode, bool forcePin)> picker;
    std::function<bool(int entryIndex)> pinPrompt;

protected:
    // Runs the box modally and returns the button pressed.
    virtual QMessageBox::StandardButton RunMessageBox(QMessageBox& box);
    // Runs a file dialog modally; the file chosen, or empty.
    virtual QString RunFileDialog(QFileDialog& dialog);

private:
    QWidget* Owner() const;
    QMessageBox::StandardButton Box(QWidget* owner, std::string_view text, UiIcon icon,
                                    QMessageBox::StandardButtons buttons);
    // A file dialog of the kind, started in folder.
    bool ChooseIn(const QString& folder, FileChoice kind, std::string_view filter, std::string_view defaultExt,
                  std::string_view defaultName, std::string* path);

    CKeldorDoc& doc_;
    QPointer<QWidget> mainWindow_;
    QPointer<QDialog> progress_;
};

// While alive: a busy cursor and a status text, painted before the caller blocks on the device.
// Message boxes opened meanwhile get the normal arrow back.
class BusyScope {
public:
    explicit BusyScope(const QString& status);
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

    // Depth of open scopes; the Ui port lifts the busy cursor over message boxes when it is > 0.
    static int Depth();
};

}  // namespace keldor
