// The console's pictures, drawn by code so that the program carries no image files.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace keldor {

// The large ribbon icon of a command.
QIcon CommandIcon(int commandId);

// The program's own mark: the window icon, the main button and the about box.
QPixmap ProgramPicture(int size);

// The picture of the login dialog: a cipher machine on a network.
QPixmap MachinePicture(int size);

}  // namespace keldor
