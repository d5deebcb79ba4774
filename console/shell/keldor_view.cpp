/*
 * A read-only, unwrapped text view that adds text only at its end and scrolls to the bottom after
 * each append. On every right click it builds a new edit menu in which only copy and select all
 * can ever be enabled.
 */
#include "console/shell/keldor_view.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextCursor>

namespace keldor {

CKeldorView::CKeldorView(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName("outputView");
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont font("WenQuanYi Micro Hei");
    font.setPixelSize(16);
    font.setWeight(QFont::Normal);
    setFont(font);
    setViewportMargins(6, 0, 6, 0);
}

void CKeldorView::AppendText(const QString& text) {
    // A separate cursor inserts at the end, so the user's own cursor and selection stay where they
    // were.
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
    // Scrolling after the insert brings the last line back into view, even if the user had
    // scrolled up.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

QMenu* CKeldorView::CreateEditPopup(QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName("editPopup");
    // Copy is enabled only when text is selected, and select all only when the document has text.
    bool selected = textCursor().hasSelection();
    QAction* cut = menu->addAction("剪切(&T)");
    cut->setObjectName("editCut");
    cut->setEnabled(false);  // the view is read-only
    QAction* copy = menu->addAction("复制(&C)", this, &QPlainTextEdit::copy);
    copy->setObjectName("editCopy");
    copy->setEnabled(selected);
    QAction* paste = menu->addAction("粘贴(&P)");
    paste->setObjectName("editPaste");
    paste->setEnabled(false);
    menu->addSeparator();
    QAction* all = menu->addAction("全选(&A)", this, &QPlainTextEdit::selectAll);
    all->setObjectName("editSelectAll");
    all->setEnabled(!document()->isEmpty());
    return menu;
}

void CKeldorView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = CreateEditPopup(this);
    // The menu deletes itself once closed, so repeated right clicks do not pile up menus.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

}  // namespace keldor
