#pragma once
// What every window of both programs does alike besides its panel picture: it keeps its own
// colours whatever palette the desktop sets, and it fits the free area of the screen it opens on.
//
//     auto* view = new QWidget;                 // the window's controls, at fixed places
//     view->setFixedSize(875, 600);
//     ...
//     usePanelPalette(window);
//     fitToScreen(window, view);                // whole where it fits, else scrolled

class QPalette;
class QWidget;

// The windows' own colours: Qt's neutral palette (that of its Fusion style, which Qt shows where
// the desktop sets none) with every role of every colour group set, so that no palette the
// desktop sets reaches a control that takes it. Built on its first use, which needs the
// application.
const QPalette& panelPalette();

// Gives the widget and every control inside it the windows' own colours (panelPalette): their
// texts, faces, marks and fields then look the same under a light and a dark desktop. Colours a
// control sets on itself stay its own.
void usePanelPalette(QWidget* widget);

// Shows view, a view of fixed size that holds the window's controls, in window. Each time the
// window is shown, and when it moves to another screen, the window takes the view's size where
// the free area of its screen (less the window's frame) holds it, with the view straight in it at
// its top left, as though it had a fixed size; otherwise it is as large as that area allows and
// shows the view in a scroll area without a frame, whose scroll bars reach every control. A window
// whose frame would then stick out of the free area is moved into it. A window manager tells the
// frame only once it has framed the shown window: where that frame is another than the one the
// window was fitted to, the window fits again, once, to the frame it was given.
void fitToScreen(QWidget* window, QWidget* view);
