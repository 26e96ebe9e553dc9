#pragma once
// What every window of both programs does alike besides its panel picture: it keeps its own
// colours whatever palette the desktop sets, and it fits the free area of the screen it opens on.
//
//     auto* view = new QWidget;                 // the window's controls, at fixed places
//     view->setFixedSize(875, 600);
//     ...
//     usePanelPalette(window);
//     fitToScreen(window, view, {status});      // whole where it fits, else scrolled
//     ...
//     status->setText(text);
//     bringIntoSight(status);                   // where the view scrolls, the status is seen

#include <initializer_list>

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
//
// The widgets in sight are what the user must see whatever the screen: the window's status line,
// its spinner, its main button. Where the window scrolls its view, each fit scrolls it so that
// those of them that are shown lie in sight, and one of them that is shown later is brought into
// sight then (bringIntoSight).
void fitToScreen(QWidget* window, QWidget* view, std::initializer_list<QWidget*> inSight = {});

// Where the window of the widget scrolls its view, scrolls it the least that brings the widget
// whole into sight, or, where the widget is larger than the part the window shows, its middle.
// Called whenever a widget in sight changes its text: a new status is read where it is seen. A
// hidden widget, a hidden window, or a window that shows its view whole, stays as it is.
void bringIntoSight(QWidget* widget);
