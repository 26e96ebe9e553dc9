#pragma once
// The Qt application of either program, made where the program starts. Qt opens the display as
// the application is made, and where it cannot (DISPLAY names a display where no X server lets the
// program in, or WAYLAND_DISPLAY a Wayland display that cannot be reached) it aborts, blaming its
// platform plugin and advising to reinstall the program. The program says instead, in words, which
// display cannot be opened and what to do, and ends with 1:
//
//     int main(int argc, char** argv) {
//         const std::unique_ptr<QApplication> app = openApplication(argc, argv);
//         ...
//
// Qt's messages while the application is made are held back until it is made, then passed on as
// they came, so that the display's failure reads as the program's one line; a failure of another
// kind ends as Qt ends it, with its messages.

#include <QApplication>

#include <memory>

// The application of the arguments (argc must outlive it, as for QApplication). Does not return
// where the display cannot be opened: the program has said why and ends with 1.
std::unique_ptr<QApplication> openApplication(int& argc, char** argv);
