#include "ui/PanelWindow.h"

#include "ui/TextFit.h"

#include <QEvent>
#include <QLineEdit>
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
#include <functional>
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

// Scroll values along one direction, from low to high.
struct Span {
    int low;
    int high;
};

// The scroll values along one direction at which the part [start, start + length) lies within
// the extent shown; for a part larger than the extent, the one at which its start does: a text
// is read from its start.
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

// Of the scroll values along one direction, the least, unless a larger one shows more of the
// controls (their places along that direction, from low to high) whole and what it scrolls out of
// sight past the least holds no part of a control, only the panel's margin: the view shows its
// left or top edge unless scrolling over an empty margin brings controls whole into sight. (The
// count grows only where a control's far end comes into sight: those values are the ones to weigh.)
int leastCutting(Span values, const std::vector<Span>& controls, int extent) {
    auto whole = [&](int value) {
        return std::count_if(controls.begin(), controls.end(), [&](const Span& control) {
            return control.low >= value && control.high <= value + extent;
        });
    };
    auto onlyMargin = [&](int value) {
        return std::none_of(controls.begin(), controls.end(), [&](const Span& control) {
            return control.low < value && control.high > values.low;
        });
    };
    int best = values.low;
    auto most = whole(best);
    for (const Span& control : controls) {
        const int from = control.high - extent;
        if (from <= values.low || from > values.high || !onlyMargin(from)) continue;
        const auto count = whole(from);
        if (count > most || (count == most && from < best)) {
            best = from;
            most = count;
        }
    }
    return best;
}

// How far a text that the part shown cuts keeps from the window's edge: a letter may reach a
// pixel or two past its advance.
constexpr int kSightEdge = 4;

// Where a field lays out its one line of text within its contents, as it aligns it: a field
// keeps a few pixels beside its text, which the room given to its letters covers.
QRect fieldTextRect(const QLineEdit* field) {
    const QRect area = field->contentsRect().marginsRemoved(field->textMargins());
    const int width = std::min(area.width(), field->fontMetrics().horizontalAdvance(field->text()));
    int left = area.left();
    if (field->alignment() & Qt::AlignHCenter) left = area.left() + (area.width() - width) / 2;
    if (field->alignment() & Qt::AlignRight) left = area.left() + area.width() - width;
    return QRect(left, area.top(), width, area.height());
}

// What a widget shows, in its own coordinates: the lines of a label's text, or a field's line,
// with the room its letters may take beside them within the widget (nothing where it has no
// text), else its contents.
QRect shownPart(const QWidget* widget) {
    QRect text;
    if (const auto* label = dynamic_cast<const FitLabel*>(widget))
        text = label->text().isEmpty() ? QRect() : label->textRect();
    else if (const auto* field = qobject_cast<const QLineEdit*>(widget))
        text = field->text().isEmpty() ? QRect() : fieldTextRect(field);
    else
        return widget->contentsRect();
    return text.isEmpty() ? QRect() : text.adjusted(-kSightEdge, 0, kSightEdge, 0) & widget->rect();
}

// The scroll area of a window that scrolls its view. Where the focus leaves a control that can
// no longer take it (disabled or hidden as the window starts a request), the area would scroll to
// the control the focus moves to, which the user did not ask to see: it keeps the widgets in
// sight in sight instead. A focus the user moves (Tab) is scrolled to.
class SightArea : public QScrollArea {
public:
    SightArea(QWidget* parent, std::function<void()> keepInSight)
        : QScrollArea(parent), keepInSight_(std::move(keepInSight)) {}

protected:
    bool focusNextPrevChild(bool next) override {
        const QPointer<QWidget> left = focusWidget();
        const bool moved = QScrollArea::focusNextPrevChild(next);
        if (left && (!left->isEnabled() || !left->isVisible())) keepInSight_();
        return moved;
    }

private:
    std::function<void()> keepInSight_;
};

// Keeps a window within the free area of its screen (see fitToScreen).
class ScreenFit : public QObject {
public:
    ScreenFit(QWidget* window, QWidget* view, std::initializer_list<QWidget*> inSight)
        : QObject(window), window_(window), view_(view) {
        if (view->parentWidget() != window) view->setParent(window);
        view->move(0, 0);
        window->installEventFilter(this);
        for (QWidget* widget : inSight) {
            inSight_.push_back({widget, widget->contentsMargins()});
            widget->installEventFilter(this);
        }
        fit();
    }

    // Scrolls the view so that what the widget shows lies in sight, and with it, as far as that
    // allows, what the other widgets in sight that are shown show (see bringIntoSight).
    void bringIntoSight(QWidget* widget) { keepInSight(widget); }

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
                keepInSight(static_cast<QWidget*>(watched));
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
        placeSight(across || down ? size - QSize(down ? bar : 0, across ? bar : 0) : full);
        keepInSight(nullptr);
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
            area_ = new SightArea(window_, [this] { keepInSight(nullptr); });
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

    // The place of the widget in the view.
    QRect placeOf(const QWidget* widget) const { return QRect(widget->mapTo(view_, QPoint()), widget->size()); }

    // Chooses the part of the view, of the extent the window shows of it, that the widgets in
    // sight are kept in: the one that holds each of them whole, in their order, as far as those
    // before it allow, the nearest to the view's top left. A widget that it cuts shows its
    // contents in the part of it inside (its contents margins grow by the rest, and by a few
    // pixels that keep a text off the window's edge): a label lays its text out there, a
    // countdown fits its text to it. Chosen for every widget in sight, shown or hidden, so that a
    // text keeps its place whatever else is shown. Where the window shows the whole view, each
    // keeps its own margins.
    void placeSight(const QSize& extent) {
        std::vector<QRect> places;
        for (const InSight& each : inSight_)
            if (each.widget) places.push_back(placeOf(each.widget));
        const Sight values = sightFor(places, extent, view_->size() - extent);
        const QRect sight(QPoint(values.across.low, values.down.low), extent);
        for (const InSight& each : inSight_) {
            if (!each.widget) continue;
            const QRect place = placeOf(each.widget);
            QMargins margins = each.own;
            if (sight.intersects(place)) {
                const QMargins cut(sight.left() - place.left(), sight.top() - place.top(),
                                   place.right() - sight.right(), place.bottom() - sight.bottom());
                auto grow = [](int own, int outside) {
                    return outside > 0 ? std::max(own, outside + kSightEdge) : own;
                };
                margins = QMargins(grow(margins.left(), cut.left()), grow(margins.top(), cut.top()),
                                   grow(margins.right(), cut.right()), grow(margins.bottom(), cut.bottom()));
            }
            if (each.widget->contentsMargins() != margins) each.widget->setContentsMargins(margins);
        }
    }

    // Scrolls the view so that what first shows lies in sight (where first is given), and with
    // it, each as far as those before allow, what the widgets in sight that are shown show; no
    // further from the view's top left corner than that needs (or than scrolling over an empty
    // margin brings more controls whole into sight), whatever the user or an earlier status had
    // scrolled to: the view shows the window's left edge again once they fit there. Only a shown
    // window's area has the size it scrolls by.
    void keepInSight(QWidget* first) {
        if (!area_ || area_->widget() != view_ || !window_->isVisible()) return;
        std::vector<QRect> parts;
        auto add = [&](const QWidget* widget) {
            const QRect shown = shownPart(widget);
            if (!shown.isEmpty()) parts.push_back(shown.translated(placeOf(widget).topLeft()));
        };
        if (first && view_->isAncestorOf(first)) add(first);
        for (const InSight& each : inSight_)
            if (each.widget && each.widget != first && each.widget->isVisibleTo(view_)) add(each.widget);
        if (parts.empty()) return;
        QScrollBar* across = area_->horizontalScrollBar();
        QScrollBar* down = area_->verticalScrollBar();
        const QSize extent = area_->viewport()->size();
        const Sight sight = sightFor(parts, extent, QSize(across->maximum(), down->maximum()));
        std::vector<Span> wide, high;
        for (const QRect& place : controlPlaces()) {
            wide.push_back({place.left(), place.left() + place.width()});
            high.push_back({place.top(), place.top() + place.height()});
        }
        across->setValue(leastCutting(sight.across, wide, extent.width()));
        down->setValue(leastCutting(sight.down, high, extent.height()));
    }

    // The places in the view of the controls a user sees there: every widget shown in it but the
    // panel picture, which covers the view.
    std::vector<QRect> controlPlaces() const {
        std::vector<QRect> places;
        for (const QWidget* widget : view_->findChildren<QWidget*>()) {
            if (widget->isWindow() || !widget->isVisibleTo(view_)) continue;
            const QRect place = placeOf(widget);
            if (place != view_->rect()) places.push_back(place);
        }
        return places;
    }

    // A widget in sight, with the contents margins it had of its own.
    struct InSight {
        QPointer<QWidget> widget;
        QMargins own;
    };

    QWidget* window_;
    QWidget* view_;
    std::vector<InSight> inSight_;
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
    for (QObject* child : widget->window()->children())
        if (auto* fit = dynamic_cast<ScreenFit*>(child)) fit->bringIntoSight(widget);
}
