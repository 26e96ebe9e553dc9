#pragma once
// What every window of both programs does alike besides its panel picture: it keeps its own
// colours whatever palette the desktop sets, and it fits the free area of the screen it opens on.
//
//     auto* view = new QWidget;                 // the window's controls, at fixed places
//     view->setFixedSize(875, 600);
//     ...
//     usePanelPalette(window);
//     fitToScreen(window, view, {button, status});  // whole where it fits, else scrolled
//     ...
//     status->setText(text);
//     bringIntoSight(status);  // where the view scrolls, the status is seen beside the button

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
// The widgets in sight are what the user must see whatever the screen: the window's main button,
// its spinner, its status line, in the order in which they claim the part the window shows.
// Where the window scrolls its view, each fit chooses the part of the view they are kept in, of
// the size the window shows: the one that holds each of them whole (one larger than that part,
// its start) as far as those before it allow. A widget that this part cuts shows its contents in
// the part of it inside (its contents margins grow by the rest): a label wraps or shrinks its
// text to it, a countdown fits its text to it. Each fit then scrolls the view so that those of
// them that are shown lie in sight, and one of them that is shown later is brought into sight
// then (bringIntoSight); as is each of them where the focus leaves a control the window disabled
// or hid, which would otherwise scroll the view to the control the focus moves to. The view is
// scrolled no further from its top left corner than that needs: it shows the window's left and
// top edges whenever what it keeps in sight lies there, unless scrolling on over an empty margin
// of the panel brings more of the window's controls whole into sight.
void fitToScreen(QWidget* window, QWidget* view, std::initializer_list<QWidget*> inSight = {});

// Where the window of the widget scrolls its view, scrolls it so that what the widget shows lies
// in sight (a label's or field's text, else its contents), or, where that is larger than the part
// the window shows, its start; and with it, each as far as that allows, what the window's other
// widgets in sight that are shown show; no further from the view's top left corner than that
// needs (see fitToScreen), wherever the user had scrolled. Called whenever a widget in sight
// changes its text: a new status is read where it is seen, beside the button and spinner. A
// hidden widget, a hidden window, or a window that shows its view whole, stays as it is.
void bringIntoSight(QWidget* widget);
