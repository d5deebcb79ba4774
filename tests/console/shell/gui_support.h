// Driving the console's real widgets offscreen: a Ui port that answers message boxes from a queue
// instead of opening them, a window over a private folder, and helpers that act on a modal dialog
// once it is up. Nothing here waits without a limit.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/shell/keldor_doc.h"
#include "console/shell/main_frame.h"
#include "console/shell/qt_ui.h"
#include "console/ukey/ukey_list.h"

namespace guitest {

namespace fs = std::filesystem;

class TestUi : public keldor::QtUi {
public:
    using QtUi::QtUi;

    std::vector<std::string> shown;  // every message box text, in order
    std::deque<bool> answers;        // Yes/No answers, consumed in order
    std::vector<Qt::CursorShape> cursors;  // the application cursor while each box was up
    // Runs while a box is up, with its text: what the event loop of a real box would deliver
    // meanwhile (the monitor's next batch of key events, say).
    std::function<void(const std::string&)> whileUp;

protected:
    QMessageBox::StandardButton RunMessageBox(QMessageBox& box) override {
        shown.push_back(box.text().toStdString());
        if (whileUp) whileUp(shown.back());
        QCursor* cursor = QApplication::overrideCursor();
        cursors.push_back(cursor ? cursor->shape() : Qt::ArrowCursor);
        if (!(box.standardButtons() & QMessageBox::Yes)) return QMessageBox::Ok;
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected question: " << shown.back();
            return QMessageBox::No;
        }
        bool yes = answers.front();
        answers.pop_front();
        return yes ? QMessageBox::Yes : QMessageBox::No;
    }

public:
    std::deque<QString> savePaths;  // answers of the save dialog, consumed in order
    std::vector<QString> saveDialogs;  // the name filters each save dialog offered

protected:
    QString RunFileDialog(QFileDialog& dialog) override {
        saveDialogs.push_back(dialog.nameFilters().join(";;"));
        if (savePaths.empty()) {
            ADD_FAILURE() << "unexpected save dialog";
            return QString();
        }
        QString path = savePaths.front();
        savePaths.pop_front();
        return path;
    }
};

struct Folder {
    fs::path path;
    Folder() {
        std::string tmpl = (fs::temp_directory_path() / "keldor-gui-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The main window over a folder of its own: the log goes to <folder>/bin/log, cipher.ini to
// <folder>/cipher.ini, and the login dialog opens without the usual pause.
struct Console {
    Folder folder;
    keldor::CKeldorDoc doc;
    TestUi ui{doc};
    keldor::UKeyList keys;
    std::unique_ptr<keldor::CMainFrame> frame;

    Console() {
        fs::create_directories(folder.path / "bin");
        doc.Session().ui = &ui;
        doc.Session().limits.reply = std::chrono::seconds(10);
        frame = std::make_unique<keldor::CMainFrame>(doc, ui, keys);
        frame->SetLogPlace({folder.path / "bin", folder.path / "state"});
        frame->SetSettingsPath((folder.path / "cipher.ini").string());
        frame->SetLoginDelay(std::chrono::milliseconds(0));
        frame->show();
        QApplication::processEvents();
    }
    ~Console() {
        if (frame) {
            frame->SetLogPlace({});  // a test that did not close the window leaves no file behind
            frame.reset();
        }
    }

    QAction* Command(int id) const;
    bool Usable(int id) const { return Command(id) && Command(id)->isEnabled(); }
    // Clicks the command's ribbon button (or its action when it sits in a menu).
    void Click(int id);
};

// Processes events until pred holds or the time is up; returns pred().
inline bool SpinUntil(const std::function<bool()>& pred, int ms = 15000) {
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return pred();
}

// Once a modal dialog named `name` is in front, runs `step` on it (from inside its event loop).
// Should it never show up, or stay open after the step, the watcher rejects whatever modal
// windows are left when the time is up, so that no test can hang.
class WhenModal {
public:
    WhenModal(const QString& name, std::function<void(QWidget*)> step, int ms = 20000);
    ~WhenModal();
    bool Ran() const { return *ran_; }

private:
    std::shared_ptr<bool> ran_ = std::make_shared<bool>(false);
    QTimer* timer_;
};

template <class T>
T* Child(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(name);
    EXPECT_NE(c, nullptr) << name;
    return c;
}

inline void ClickButton(QWidget* dialog, const char* name) {
    if (auto* b = Child<QAbstractButton>(dialog, name)) b->click();
}

inline void Type(QWidget* dialog, const char* name, const QString& text) {
    if (auto* e = Child<QLineEdit>(dialog, name)) e->setText(text);
}

}  // namespace guitest
