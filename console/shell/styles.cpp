/*
 * Keeps the chosen window style in the user's QSettings under one key and applies it by switching
 * the whole application to the Fusion style with a matching palette. Reading and applying both
 * fall back to kDefaultApplicationLook for any id that WindowStyles() does not list, so a stale or
 * hand-edited setting still yields a valid look.
 */
#include "console/shell/styles.h"

#include <QApplication>
#include <QPalette>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>

#include "console/shell/command_table.h"

namespace keldor {

namespace {

constexpr char kLookKey[] = "ApplicationLook";

// An id counts as valid only if WindowStyles() lists it, and the same check guards both reading
// and applying.
bool Known(int look) {
    for (const auto& s : WindowStyles())
        if (s.id == look) return true;
    return false;
}

// Builds a whole palette from three colours plus the label text. Input fields stay black on white
// whatever the tint, and the disabled greys are picked by whether the text is black.
QPalette Tinted(QColor window, QColor button, QColor highlight, QColor text = Qt::black) {
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, window.lighter(108));
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Text, Qt::black);
    p.setColor(QPalette::ToolTipBase, QColor(0xffffe1));
    p.setColor(QPalette::ToolTipText, Qt::black);
    p.setColor(QPalette::Disabled, QPalette::WindowText, text == Qt::black ? QColor(0x8a8a8a) : QColor(0x7a7a7a));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, text == Qt::black ? QColor(0x8a8a8a) : QColor(0x7a7a7a));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x8a8a8a));
    return p;
}

}  // namespace

int ReadApplicationLook() {
    QSettings settings;
    bool ok = false;
    // toInt clears ok when the stored value is not a number, and that case falls back just like an
    // unknown id.
    int look = settings.value(kLookKey, kDefaultApplicationLook).toInt(&ok);
    return ok && Known(look) ? look : kDefaultApplicationLook;
}

void StoreApplicationLook(int look) {
    QSettings settings;
    settings.setValue(kLookKey, look);
}

void ApplyApplicationLook(int look) {
    if (!Known(look)) look = kDefaultApplicationLook;
    // Fusion is set before the palette is built because the default case asks the newly set style
    // for its standard palette. If Fusion cannot be created, the current style stays.
    if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
    QPalette palette;
    // A listed id with no case here gets the style's standard palette.
    switch (look) {
        case 215: palette = Tinted(QColor(0xd5e4f2), QColor(0xe3eefa), QColor(0x3a6ea5)); break;
        case 216: palette = Tinted(QColor(0x3c3f44), QColor(0x53575e), QColor(0xe08a1e), Qt::white); break;
        case 217: palette = Tinted(QColor(0xe6e8ec), QColor(0xf2f3f5), QColor(0x6b7a8f)); break;
        case 218: palette = Tinted(QColor(0xd6ecee), QColor(0xe6f4f5), QColor(0x2f8f9d)); break;
        default: palette = QApplication::style()->standardPalette(); break;
    }
    QApplication::setPalette(palette);
}

}  // namespace keldor
