// The output view: the read-only running log of the session, always scrolled to its last line.
#pragma once

#include <QPlainTextEdit>

namespace keldor {

class CKeldorView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit CKeldorView(QWidget* parent = nullptr);

    void AppendText(const QString& text);

    // The edit popup menu (cut, copy, paste, select all); built fresh for each right click.
    QMenu* CreateEditPopup(QWidget* parent);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

}  // namespace keldor
