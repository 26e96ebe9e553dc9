#pragma once
// What every window of both programs does alike besides its panel picture: it keeps its own
// colours whatever palette the desktop sets, and it fits the free area of the screen it opens on.
//
//     auto* view = new QWidget;                 // the window's controls, at fixed places
//     view->setFixedSize(875, 600);
//     ...
//     usePanelPalette(window);
//     fitToScreen(window, view, {spinner, status}, {button});  // whole where it fits, else scrolled
//     ...
//     status->setText(text);  // read where it is seen, and no control moves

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
// its top left, as though it had a fixed size. A window manager tells the frame only once it has
// framed the shown window: where that frame is another than the one the window was fitted to,
// the window fits again, once, to the frame it was given. A window whose frame would stick out
// of the free area is moved into it.
//
// Where the area does not hold the view, the window is as large as the area allows and scrolls
// the view, with scroll bars (no frame) that reach every control. The widgets of the strip, what
// tells the window's state as it changes (its status line, spinner, countdown, connection lamp),
// then leave the view for a strip along the window's bottom or top edge (the one nearer to where
// they lie in the view), which does not scroll: they keep their places in their band of the view
// and the panel picture behind them, across the window's width. One that would stick out of it
// is moved in, keeping its distance from the right edge; a text (a label, a field, a countdown)
// keeps its left edge, aligned with the controls of the view scrolled to its left edge, and is
// narrowed instead, wrapping or shrinking its text. So a status or a wait that appears or goes is
// seen wherever the user has scrolled, and never moves a control: nothing scrolls the view but
// the user, Tab and each fit. The rows of the view beside the strip that hold none of its other
// controls, only the panel, are not scrolled to. The widgets in sight, those of the view the user
// must see with the window (its main button), are scrolled into sight by each fit, the view
// scrolled no further from its top left corner than that needs. Where the focus leaves a control
// the window disabled or hid, the view stays where it was (it would otherwise scroll to the
// control the focus moves to). Shown whole again, the view takes the strip's widgets back, at
// their places.
void fitToScreen(QWidget* window, QWidget* view, std::initializer_list<QWidget*> strip = {},
                 std::initializer_list<QWidget*> inSight = {});
