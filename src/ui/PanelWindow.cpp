#include "ui/PanelWindow.h"

#include "ui/TimerView.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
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

// Values along one direction, from low to high: scroll values, or rows of a view.
struct Span {
    int low;
    int high;
};

// The scroll values along one direction at which the part [start, start + length) lies within
// the extent shown; for a part larger than the extent, the one at which its start does.
Span valuesShowing(int extent, int start, int length) {
    if (length > extent) return {start, start};
    return {start + length - extent, start};
}

// Of the values, those that also show the part; where none does, the one nearest to those that do.
Span narrowed(Span values, Span part) {
    const int low = std::max(values.low, part.low);
    const int high = std::min(values.high, part.high);
    if (low <= high) return {low, high};
    const int nearest = part.high < values.low ? values.low : values.high;
    return {nearest, nearest};
}

// The scroll values across and down, within range, at which the extent shown holds the parts of
// what scrolls: each as far as the parts before it allow.
struct Sight {
    Span across;
    Span down;
};
Sight sightFor(const std::vector<QRect>& parts, const QSize& extent, const QSize& range) {
    Sight sight{{0, std::max(range.width(), 0)}, {0, std::max(range.height(), 0)}};
    for (const QRect& part : parts) {
        sight.across = narrowed(sight.across, valuesShowing(extent.width(), part.x(), part.width()));
        sight.down = narrowed(sight.down, valuesShowing(extent.height(), part.y(), part.height()));
    }
    return sight;
}

// The rows of the panel kept above and below the strip's widgets, and beside the view's last
// control where the rows beyond it are not scrolled to.
constexpr int kStripMargin = 8;
// How much of the panel's right edge (its screws) the strip draws at its right end.
constexpr int kPanelEdge = 32;

// Whether the widget lays a text out in the room it has: a label, a field or a countdown, which
// can be narrowed, where any other widget keeps its size.
bool showsText(const QWidget* widget) {
    return qobject_cast<const QLabel*>(widget) || qobject_cast<const QLineEdit*>(widget) ||
           dynamic_cast<const TimerView*>(widget);
}

// The panel picture of a view: the label with a picture that covers it.
const QLabel* pictureOf(const QWidget* view) {
    for (const QObject* child : view->children()) {
        const auto* label = qobject_cast<const QLabel*>(child);
        if (label && label->geometry() == view->rect() && !label->pixmap().isNull()) return label;
    }
    return nullptr;
}

// The strip along a window's edge that holds what tells the window's state, over the rows of the
// panel picture that lie behind its widgets in the view: their left part, and the panel's right
// edge at the strip's right end.
class PanelStrip : public QWidget {
public:
    PanelStrip(QWidget* window, const QWidget* view) : QWidget(window), view_(view) {}

    void setRows(Span rows) {
        rows_ = rows;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const QLabel* picture = pictureOf(view_);
        if (!picture || view_->width() <= 0 || view_->height() <= 0) return;
        const QPixmap pixmap = picture->pixmap();
        const double across = static_cast<double>(pixmap.width()) / view_->width();
        const double down = static_cast<double>(pixmap.height()) / view_->height();
        auto source = [&](int x, int width) {
            return QRectF(x * across, rows_.low * down, width * across, height() * down);
        };
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const int edge = std::min(kPanelEdge, width());
        painter.drawPixmap(QRectF(0, 0, width() - edge, height()), pixmap, source(0, width() - edge));
        painter.drawPixmap(QRectF(width() - edge, 0, edge, height()), pixmap, source(view_->width() - edge, edge));
    }

private:
    const QWidget* view_;
    Span rows_{0, 0};
};

// The scroll area of a window that scrolls its view. Where the focus leaves a control that can
// no longer take it (disabled or hidden as the window starts a request), the area would scroll to
// the control the focus moves to, which the user did not ask to see: the view stays where it was.
// A focus the user moves (Tab) is scrolled to.
class SightArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

protected:
    bool focusNextPrevChild(bool next) override {
        const QPointer<QWidget> left = focusWidget();
        const int across = horizontalScrollBar()->value();
        const int down = verticalScrollBar()->value();
        const bool moved = QScrollArea::focusNextPrevChild(next);
        if (left && (!left->isEnabled() || !left->isVisible())) {
            horizontalScrollBar()->setValue(across);
            verticalScrollBar()->setValue(down);
        }
        return moved;
    }
};

// Keeps a window within the free area of its screen (see fitToScreen).
class ScreenFit : public QObject {
public:
    ScreenFit(QWidget* window, QWidget* view, std::initializer_list<QWidget*> strip,
              std::initializer_list<QWidget*> inSight)
        : QObject(window), window_(window), view_(view), inSight_(inSight.begin(), inSight.end()) {
        if (view->parentWidget() != window) view->setParent(window);
        view->move(0, 0);
        window->installEventFilter(this);
        int top = view->height(), bottom = 0;
        for (QWidget* widget : strip) {
            const QRect place(widget->mapTo(view, QPoint()), widget->size());
            strip_.push_back({widget, widget->parentWidget(), widget->geometry(), place});
            top = std::min(top, place.top());
            bottom = std::max(bottom, place.top() + place.height());
        }
        if (!strip_.empty()) {
            stripRows_ = {std::max(0, top - kStripMargin), std::min(view->height(), bottom + kStripMargin)};
            stripAtTop_ = top + bottom < view->height();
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
            }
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
    // A widget of the strip: its parent and place in the view, which it has whenever the window
    // shows the view whole, and its place in the view's coordinates.
    struct InStrip {
        QPointer<QWidget> widget;
        QPointer<QWidget> parent;
        QRect geometry;
        QRect place;
    };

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

    int stripHeight() const { return stripRows_.high - stripRows_.low; }

    void fit() {
        const QSize full = view_->size();
        const QScreen* screen = window_->screen();
        const QRect free = screen ? screen->availableGeometry() : QRect(QPoint(), full);
        fitted_ = frame();
        const QMargins margins = screen ? fitted_ : QMargins();
        const QSize room = free.size().shrunkBy(margins);
        QSize size = full;
        if (room.width() >= full.width() && room.height() >= full.height()) {
            showWhole();
        } else {
            rows_ = scrolledRows();
            const QSize content(full.width(), rows_.high - rows_.low + stripHeight());
            // A scroll bar along one edge takes room from the other direction: the window widens
            // by it (or heightens) as far as the room allows, so that only one direction scrolls
            // when only one must.
            const int bar = window_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, window_);
            bool across = false, down = false;
            for (int pass = 0; pass < 3; ++pass) {
                down = room.height() < content.height() + (across ? bar : 0);
                across = room.width() < content.width() + (down ? bar : 0);
            }
            size = QSize(content.width() + (down ? bar : 0), content.height() + (across ? bar : 0)).boundedTo(room);
            showScrolled(size, across, down);
            scrollToInSight();
        }
        if (window_->minimumSize() != size || window_->maximumSize() != size) window_->setFixedSize(size);
        if (size == full && !window_->testAttribute(Qt::WA_Moved)) return;
        // The frame within the free area; where it cannot be, its top left corner.
        const QRect outer(window_->frameGeometry().topLeft(), size.grownBy(margins));
        const int left = std::max(free.left(), std::min(outer.left(), free.right() + 1 - outer.width()));
        const int top = std::max(free.top(), std::min(outer.top(), free.bottom() + 1 - outer.height()));
        if (left != outer.left() || top != outer.top()) window_->move(left, top);
    }

    // The rows of the view the window scrolls: all of them, but where the strip's widgets have
    // left the view, not those between its last control and the edge of the view the strip lies
    // along, which hold only the panel. The controls counted are the view's own children (each
    // holds its parts), shown or hidden, so that the rows do not change with what shows.
    Span scrolledRows() const {
        if (strip_.empty()) return {0, view_->height()};
        const QLabel* picture = pictureOf(view_);
        int top = view_->height(), bottom = 0;
        for (QObject* child : view_->children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            if (!widget || widget->isWindow() || widget == picture || inStrip(widget)) continue;
            top = std::min(top, widget->y());
            bottom = std::max(bottom, widget->y() + widget->height());
        }
        if (top >= bottom) return {0, view_->height()};
        if (stripAtTop_) return {std::max(0, top - kStripMargin), view_->height()};
        return {0, std::min(view_->height(), bottom + kStripMargin)};
    }

    bool inStrip(const QWidget* widget) const {
        return std::any_of(strip_.begin(), strip_.end(), [&](const InStrip& each) {
            return each.widget && (each.widget == widget || each.widget->isAncestorOf(widget));
        });
    }

    // The view straight in the window, as the window was made, with the strip's widgets in it.
    void showWhole() {
        for (InStrip& each : strip_)
            if (each.widget && each.parent) moveInto(each.widget, each.parent, each.geometry);
        if (view_->parentWidget() != window_) {
            view_->setParent(window_);
            view_->move(0, 0);
            view_->show();
        }
        if (area_) area_->hide();
        if (stripView_) stripView_->hide();
    }

    // The window of this size with the strip along its edge and the view's rows that scroll
    // beside it, in a scroll area with the bars that are needed. The bars are set, not left to
    // the area: an area left to decide keeps bars that a smaller size once needed. The view lies
    // in a holder of the rows scrolled, itself at its top left corner in a frame of its own that
    // the holder shifts: the view's picture is placed by the view's own place in its parent.
    void showScrolled(const QSize& size, bool across, bool down) {
        if (!area_) {
            area_ = new SightArea(window_);
            area_->setFrameShape(QFrame::NoFrame);
            area_->setWidgetResizable(false);
            holder_ = new QWidget;
            shifter_ = new QWidget(holder_);
            area_->setWidget(holder_);
            // The picture covers the view; the area would fill the holder with the window's colour.
            holder_->setAutoFillBackground(false);
            stripView_ = new PanelStrip(window_, view_);
        }
        area_->setHorizontalScrollBarPolicy(across ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        area_->setVerticalScrollBarPolicy(down ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        const int strip = stripHeight();
        area_->setGeometry(0, stripAtTop_ ? strip : 0, size.width(), size.height() - strip);
        stripView_->setGeometry(0, stripAtTop_ ? 0 : size.height() - strip, size.width(), strip);
        stripView_->setRows(stripRows_);
        holder_->setFixedSize(view_->width(), rows_.high - rows_.low);
        shifter_->setGeometry(0, -rows_.low, view_->width(), view_->height());
        if (view_->parentWidget() != shifter_) {
            view_->setParent(shifter_);
            view_->move(0, 0);
            view_->show();
        }
        for (InStrip& each : strip_)
            if (each.widget) moveInto(each.widget, stripView_, placeInStrip(each, size.width()));
        area_->show();
        stripView_->setVisible(!strip_.empty());
    }

    // Where a widget of the strip lies in it: in its rows, at its place across the view, unless
    // it would stick out of the strip's width. A text is then narrowed to end as far from the
    // strip's right edge as it ended from the view's; any other widget is moved in as far.
    QRect placeInStrip(const InStrip& each, int width) const {
        const QRect& place = each.place;
        const int right = view_->width() - (place.x() + place.width());
        QRect inStrip = place.translated(0, -stripRows_.low);
        if (showsText(each.widget))
            inStrip.setWidth(std::max(1, std::min(place.width(), width - right - place.x())));
        else
            inStrip.moveLeft(std::max(0, std::min(place.x(), width - right - place.width())));
        return inStrip;
    }

    // Gives the widget to the parent at that place; it stays shown or hidden as it was.
    static void moveInto(QWidget* widget, QWidget* parent, const QRect& place) {
        if (widget->parentWidget() != parent) {
            const bool hidden = widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide);
            widget->setParent(parent);
            widget->setVisible(!hidden);
        }
        widget->setGeometry(place);
    }

    // Scrolls the view so that the widgets in sight that are shown lie in sight, each as far as
    // those before it allow, no further from its top left corner than that needs. Only a shown
    // window's area has the size it scrolls by.
    void scrollToInSight() {
        if (!area_ || !window_->isVisible()) return;
        std::vector<QRect> parts;
        for (const QPointer<QWidget>& widget : inSight_)
            if (widget && widget->isVisibleTo(view_))
                parts.push_back(QRect(widget->mapTo(view_, QPoint()), widget->size()).translated(0, -rows_.low));
        if (parts.empty()) return;
        QScrollBar* across = area_->horizontalScrollBar();
        QScrollBar* down = area_->verticalScrollBar();
        const Sight sight = sightFor(parts, area_->viewport()->size(), QSize(across->maximum(), down->maximum()));
        across->setValue(sight.across.low);
        down->setValue(sight.down.low);
    }

    QWidget* window_;
    QWidget* view_;
    std::vector<InStrip> strip_;
    std::vector<QPointer<QWidget>> inSight_;
    Span stripRows_{0, 0};     // the rows of the view the strip holds
    bool stripAtTop_ = false;  // the strip lies along the window's top edge, else along its bottom
    Span rows_{0, 0};          // the rows of the view the window scrolls
    QScrollArea* area_ = nullptr;
    QWidget* holder_ = nullptr;
    QWidget* shifter_ = nullptr;
    PanelStrip* stripView_ = nullptr;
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

void fitToScreen(QWidget* window, QWidget* view, std::initializer_list<QWidget*> strip,
                 std::initializer_list<QWidget*> inSight) {
    new ScreenFit(window, view, strip, inSight);
}
