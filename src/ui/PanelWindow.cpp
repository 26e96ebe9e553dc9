#include "ui/PanelWindow.h"

#include <QEvent>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

QPalette buildPanelPalette() {
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    const QPalette neutral = fusion ? fusion->standardPalette() : QPalette(Qt::black, QColor(0xef, 0xef, 0xef));
    // Copied role by role: a palette knows which roles were set, and only set roles keep a
    // palette from above (the desktop's) out.
    QPalette own;
    for (int group = 0; group < QPalette::NColorGroups; ++group) {
        const auto g = static_cast<QPalette::ColorGroup>(group);
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto r = static_cast<QPalette::ColorRole>(role);
            if (r == QPalette::NoRole) continue;
            own.setBrush(g, r, neutral.brush(g, r));
        }
    }
    return own;
}

// The scroll value along one direction at which the part [start, start + length) of what scrolls
// lies within the extent shown: the value it has where the part lies in it already, the least
// move where it does not, and the one that shows the part's middle where it is larger.
int sightValue(int value, int extent, int start, int length) {
    if (length > extent) return start + (length - extent) / 2;
    if (start < value) return start;
    if (start + length > value + extent) return start + length - extent;
    return value;
}

// Scrolls the area so that the part of its widget lies in sight (see bringIntoSight).
void scrollToSight(QScrollArea* area, const QRect& part) {
    const QSize extent = area->viewport()->size();
    QScrollBar* across = area->horizontalScrollBar();
    QScrollBar* down = area->verticalScrollBar();
    across->setValue(sightValue(across->value(), extent.width(), part.x(), part.width()));
    down->setValue(sightValue(down->value(), extent.height(), part.y(), part.height()));
}

// Keeps a window within the free area of its screen (see fitToScreen).
class ScreenFit : public QObject {
public:
    ScreenFit(QWidget* window, QWidget* view, std::initializer_list<QWidget*> inSight)
        : QObject(window), window_(window), view_(view) {
        if (view->parentWidget() != window) view->setParent(window);
        view->move(0, 0);
        window->installEventFilter(this);
        for (QWidget* widget : inSight) {
            inSight_.emplace_back(widget);
            widget->installEventFilter(this);
        }
        fit();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::ScreenChangeInternal:
            if (watched == window_) {
                watchHandle();
                fit();
                shown_ = true;
            } else if (event->type() == QEvent::Show && shown_ && watched->isWidgetType()) {
                // A widget in sight shown in the shown window: a spinner that starts, a status
                // line shown again. (Shown with the window, it is shown before the window is, and
                // the window's fit brings it into sight.)
                bringIntoSight(static_cast<QWidget*>(watched));
            }
            break;
        case QEvent::Hide:
            if (watched == window_) shown_ = false;
            break;
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Expose:
            // A window manager frames a window only after it is shown: the window learns its
            // frame when it is moved or resized into the frame, or when it is exposed in it (a
            // window shown again is framed where it stood). Fitted to another frame than the one
            // it was given, the window fits again, once. Its own moves and resizes, and the window
            // manager's answers to them, bring the same frame and change nothing.
            if (watched != window_ && watched != handle_.data()) break;
            if (window_->isVisible() && frame() != fitted_) fit();
            break;
        default:
            break;
        }
        return false;
    }

private:
    // Exposes reach the window's native window, not the window: made when the window is first
    // shown, and made anew where the window is, for instance, given other window flags.
    void watchHandle() {
        QWindow* handle = window_->windowHandle();
        if (handle == handle_) return;
        if (handle_) handle_->removeEventFilter(this);
        handle_ = handle;
        if (handle) handle->installEventFilter(this);
    }

    // What the desktop adds around the window. A window manager says it only once it has framed
    // the shown window, and takes the frame away when the window is hidden: until then the frame
    // it gave the window before is kept, or, before the window was ever framed, room for a title
    // bar.
    QMargins frame() {
        if (window_->windowFlags() & Qt::FramelessWindowHint) return {};
        const QWindow* handle = window_->windowHandle();
        const QMargins margins = handle ? handle->frameMargins() : QMargins();
        if (!margins.isNull()) given_ = margins;
        if (!given_.isNull()) return given_;
        return {0, window_->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window_), 0, 0};
    }

    void fit() {
        const QSize full = view_->size();
        const QScreen* screen = window_->screen();
        const QRect free = screen ? screen->availableGeometry() : QRect(QPoint(), full);
        fitted_ = frame();
        const QMargins margins = screen ? fitted_ : QMargins();
        const QSize room = free.size().shrunkBy(margins);
        // A scroll bar along one edge takes room from the other direction: the window widens by
        // it (or heightens) as far as the room allows, so that only one direction scrolls when
        // only one must.
        const int bar = window_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, window_);
        bool across = false, down = false;
        for (int pass = 0; pass < 3; ++pass) {
            down = room.height() < full.height() + (across ? bar : 0);
            across = room.width() < full.width() + (down ? bar : 0);
        }
        const QSize size = QSize(full.width() + (down ? bar : 0), full.height() + (across ? bar : 0)).boundedTo(room);
        if (window_->minimumSize() != size || window_->maximumSize() != size) window_->setFixedSize(size);
        scroll(across, down);
        showWidgetsInSight();
        if (size == full && !window_->testAttribute(Qt::WA_Moved)) return;
        // The frame within the free area; where it cannot be, its top left corner.
        const QRect outer(window_->frameGeometry().topLeft(), size.grownBy(margins));
        const int left = std::max(free.left(), std::min(outer.left(), free.right() + 1 - outer.width()));
        const int top = std::max(free.top(), std::min(outer.top(), free.bottom() + 1 - outer.height()));
        if (left != outer.left() || top != outer.top()) window_->move(left, top);
    }

    // The view straight in the window where it fits, as the window was made; in a scroll area
    // with the bars that are needed where it does not. The bars are set, not left to the area:
    // an area left to decide keeps bars that a smaller size once needed.
    void scroll(bool across, bool down) {
        if (!across && !down) {
            if (area_ && area_->widget()) {
                area_->takeWidget();
                view_->setParent(window_);
                view_->move(0, 0);
                view_->show();
                area_->hide();
            }
            return;
        }
        if (!area_) {
            area_ = new QScrollArea(window_);
            area_->setFrameShape(QFrame::NoFrame);
            area_->setWidgetResizable(false);
        }
        area_->setHorizontalScrollBarPolicy(across ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        area_->setVerticalScrollBarPolicy(down ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        area_->setGeometry(window_->rect());
        if (!area_->widget()) {
            // The picture covers the view; the area would fill it with the window's colour first.
            const bool filled = view_->autoFillBackground();
            area_->setWidget(view_);
            view_->setAutoFillBackground(filled);
        }
        area_->show();
    }

    // Scrolls the view so that the widgets in sight that are shown lie in sight together, as far
    // as the part shown holds them. Only a shown window's area has the size it scrolls by.
    void showWidgetsInSight() {
        if (!area_ || area_->widget() != view_ || !window_->isVisible()) return;
        QRect part;
        for (const QPointer<QWidget>& widget : inSight_)
            if (widget && widget->isVisibleTo(view_)) part |= QRect(widget->mapTo(view_, QPoint()), widget->size());
        if (!part.isEmpty()) scrollToSight(area_, part);
    }

    QWidget* window_;
    QWidget* view_;
    std::vector<QPointer<QWidget>> inSight_;
    QScrollArea* area_ = nullptr;
    bool shown_ = false;  // the window is shown, its widgets with it
    QPointer<QWindow> handle_;
    QMargins given_;   // the last frame the desktop gave the window
    QMargins fitted_;  // the frame of the last fit
};

}  // namespace

const QPalette& panelPalette() {
    static const QPalette palette = buildPanelPalette();
    return palette;
}

void usePanelPalette(QWidget* widget) {
    if (widget) widget->setPalette(panelPalette());
}

void fitToScreen(QWidget* window, QWidget* view, std::initializer_list<QWidget*> inSight) {
    new ScreenFit(window, view, inSight);
}

void bringIntoSight(QWidget* widget) {
    if (!widget || !widget->isVisible()) return;
    for (QWidget* holder = widget->parentWidget(); holder; holder = holder->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(holder);
        if (area && area->widget() && area->widget()->isAncestorOf(widget))
            scrollToSight(area, QRect(widget->mapTo(area->widget(), QPoint()), widget->size()));
    }
}
