// The ribbon: category tabs of panels of large buttons, one action per command of the command
// table, and the main button with the style menu. Built once from the table; nothing is added
// later. Every action and button carries the command's name (IDM_*) as its object name.
#pragma once

#include <QAction>
#include <QHash>
#include <QToolButton>
#include <QWidget>
#include <functional>

#include "console/shell/command_table.h"

class QTabWidget;
class QMenu;

namespace keldor {

class CRibbon : public QWidget {
    Q_OBJECT
public:
    explicit CRibbon(QWidget* parent = nullptr);

    QAction* Action(int commandId) const { return actions_.value(commandId); }

    // A command is usable only when its rule holds and something handles it: features that are
    // not built yet stay visible but disabled.
    void SetHandled(int commandId, bool handled);
    void Refresh(const RibbonFlags& flags);

    // The main button's menu: the styles (one checked) and the about command.
    QMenu* MainMenu() const { return mainMenu_; }
    void CheckStyle(int look);

Q_SIGNALS:
    void commandTriggered(int commandId);
    void styleChosen(int look);

private:
    QTabWidget* tabs_ = nullptr;
    QToolButton* mainButton_ = nullptr;
    QMenu* mainMenu_ = nullptr;
    QHash<int, QAction*> actions_;
    QHash<int, QAction*> styleActions_;
    QHash<int, bool> handled_;
};

}  // namespace keldor
