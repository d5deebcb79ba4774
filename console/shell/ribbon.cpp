/*
 * Builds the ribbon in two passes over RibbonCommands. The first pass makes one disabled action
 * per command, keyed by id, which emits commandTriggered with that id. The second pass lays out
 * tabs, panels and buttons in table order. A new tab or panel starts whenever the category or
 * panel differs from the previous entry, so entries sharing one must be contiguous. Commands with
 * a parentId go into their parent's drop-down menu instead of getting a button. Refresh later
 * enables each action from its rule, the flags and the handled_ map filled by SetHandled. The main
 * button in the tab corner holds the style menu and About.
 */
#include "console/shell/ribbon.h"

#include <QActionGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QTabWidget>
#include <QVBoxLayout>

#include "console/shell/icons.h"

namespace keldor {

namespace {

// Conversion uses the view's explicit length, so the view need not be null-terminated.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A panel: a row of large buttons with the panel's name beneath, as ribbons draw them.
QFrame* NewPanel(const QString& title, QHBoxLayout*& buttons) {
    // The out-parameter receives the new button row, so the caller adds the next buttons to this
    // panel. The row gets stretch 1 above the caption.
    auto* panel = new QFrame;
    panel->setObjectName("panel_" + title);
    panel->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(4, 4, 4, 2);
    column->setSpacing(2);
    buttons = new QHBoxLayout;
    buttons->setSpacing(2);
    column->addLayout(buttons, 1);
    auto* label = new QLabel(title);
    label->setAlignment(Qt::AlignCenter);
    label->setEnabled(false);  // drawn in the softer disabled colour, like a ribbon's panel caption
    column->addWidget(label);
    return panel;
}

// The button takes the action's object name, so it can be found by the command's name. Its text,
// icon and enabled state follow the action.
QToolButton* NewLargeButton(QAction* action) {
    auto* button = new QToolButton;
    button->setObjectName(action->objectName());
    button->setDefaultAction(action);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setIconSize(QSize(32, 32));
    button->setAutoRaise(true);
    button->setMinimumWidth(64);
    return button;
}

}  // namespace

CRibbon::CRibbon(QWidget* parent) : QWidget(parent) {
    setObjectName("ribbon");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    tabs_ = new QTabWidget;
    tabs_->setObjectName("ribbonTabs");
    tabs_->setDocumentMode(true);
    layout->addWidget(tabs_);

    for (const RibbonCommand& c : RibbonCommands()) {
        auto* action = new QAction(CommandIcon(c.id), Q(c.label), this);
        action->setObjectName(Q(c.name));
        action->setData(c.id);
        // Every command starts disabled until the first Refresh.
        action->setEnabled(false);
        // The id is captured by value, so each action emits its own command.
        connect(action, &QAction::triggered, this, [this, id = c.id] { Q_EMIT commandTriggered(id); });
        actions_.insert(c.id, action);
    }

    QString category, panel;
    QWidget* page = nullptr;
    QHBoxLayout* pageRow = nullptr;
    QHBoxLayout* buttons = nullptr;
    for (const RibbonCommand& c : RibbonCommands()) {
        // The first entry always starts a tab because category begins empty. Clearing panel makes
        // a panel with a reused name start a new frame on the new tab.
        if (Q(c.category) != category) {
            category = Q(c.category);
            panel.clear();
            // Stretch at the end of the finished page keeps its panels packed to the left.
            if (pageRow) pageRow->addStretch(1);
            page = new QWidget;
            page->setObjectName("category_" + category);
            pageRow = new QHBoxLayout(page);
            pageRow->setContentsMargins(4, 4, 4, 4);
            tabs_->addTab(page, category);
        }
        if (Q(c.panel) != panel) {
            panel = Q(c.panel);
            pageRow->addWidget(NewPanel(panel, buttons));
        }
        QAction* action = actions_.value(c.id);
        // The parent's menu is made when its first child arrives. The child gets no button of its
        // own, so it is reachable only through that menu.
        if (c.parentId != 0) {
            QAction* parentAction = actions_.value(c.parentId);
            if (!parentAction->menu()) {
                auto* menu = new QMenu(this);
                menu->setObjectName(parentAction->objectName() + "_menu");
                parentAction->setMenu(menu);
            }
            parentAction->menu()->addAction(action);
            continue;
        }
        QToolButton* button = NewLargeButton(action);
        buttons->addWidget(button);
    }
    if (pageRow) pageRow->addStretch(1);
    // A button whose action carries a menu opens the menu instead of running the action.
    for (auto* button : findChildren<QToolButton*>()) {
        // Child actions have already been added to the menus by this point, so every parent with
        // children is found.
        if (button->defaultAction() && button->defaultAction()->menu())
            button->setPopupMode(QToolButton::InstantPopup);
    }

    mainButton_ = new QToolButton(this);
    mainButton_->setObjectName("mainButton");
    mainButton_->setIcon(QIcon(ProgramPicture(24)));
    mainButton_->setIconSize(QSize(24, 24));
    mainButton_->setToolTip("Keldor");
    mainButton_->setAutoRaise(true);
    mainButton_->setPopupMode(QToolButton::InstantPopup);
    mainMenu_ = new QMenu(mainButton_);
    mainMenu_->setObjectName("mainMenu");
    QMenu* styles = mainMenu_->addMenu("样式");
    styles->setObjectName("styleMenu");
    // Exclusive, so checking one style unchecks the one checked before.
    auto* group = new QActionGroup(this);
    group->setExclusive(true);
    for (const WindowStyle& s : WindowStyles()) {
        QAction* a = styles->addAction(Q(s.label));
        a->setObjectName(QString("style_%1").arg(s.id));
        a->setCheckable(true);
        group->addAction(a);
        connect(a, &QAction::triggered, this, [this, id = s.id] { Q_EMIT styleChosen(id); });
        styleActions_.insert(s.id, a);
    }
    mainMenu_->addSeparator();
    QAction* about = mainMenu_->addAction("关于");
    about->setObjectName("mainAbout");
    // About travels through the same commandTriggered signal as ribbon commands, with
    // ID_APP_ABOUT.
    connect(about, &QAction::triggered, this, [this] { Q_EMIT commandTriggered(ID_APP_ABOUT); });
    mainButton_->setMenu(mainMenu_);
    tabs_->setCornerWidget(mainButton_, Qt::TopLeftCorner);
}

// A command never passed here reads as unhandled, since Refresh defaults missing entries to false.
void CRibbon::SetHandled(int commandId, bool handled) { handled_.insert(commandId, handled); }

void CRibbon::Refresh(const RibbonFlags& flags) {
    for (const RibbonCommand& c : RibbonCommands()) {
        // A command whose rule holds but which nothing handles stays disabled.
        bool usable = IsEnabled(c.rule, flags) && handled_.value(c.id, false);
        // A command that only opens a menu is usable when its rule holds.
        if (QAction* a = actions_.value(c.id); a && a->menu()) usable = IsEnabled(c.rule, flags);
        actions_.value(c.id)->setEnabled(usable);
    }
}

// An unknown look is ignored; for a known one the group unchecks the previous choice.
void CRibbon::CheckStyle(int look) {
    if (QAction* a = styleActions_.value(look)) a->setChecked(true);
}

}  // namespace keldor
