// A Qt platform for the tests whose windows are framed as a window manager on X11 frames them:
// only after they are shown. The windows draw offscreen on one screen, as in Qt's offscreen
// platform, but the frame that the window manager adds is not known when a window is shown. A
// moment later the window manager frames it, places it (see firstPlace) and exposes it. Hidden,
// the window loses its frame; shown again, it is framed where it stands, exposed but not moved.
// Every size and place a window asks for is granted. Chosen as
//
//     QT_QPA_PLATFORM=varnel-framing:size=<width>x<height>:dpi=<dpi>:frame=<left>,<top>,<right>,<bottom>
//
// (sizes in the screen's pixels) by support/OffscreenScreen.h; a test program that uses it links
// varnel_framing_platform and says Q_IMPORT_PLUGIN(FramingPlatformPlugin).

#include "support/FramingPlatform.h"

#include <QObject>
#include <QSize>
#include <QtGui/private/qgenericunixeventdispatcher_p.h>
#include <QtGui/private/qgenericunixfontdatabase_p.h>
#include <QtGui/private/qwindow_p.h>
#include <qpa/qplatformbackingstore.h>
#include <qpa/qplatformintegration.h>
#include <qpa/qplatformintegrationplugin.h>
#include <qpa/qplatformscreen.h>
#include <qpa/qplatformtheme.h>
#include <qpa/qplatformwindow.h>
#include <qpa/qwindowsysteminterface.h>

#include <algorithm>
#include <cstdio>

namespace {

class FramingScreen : public QPlatformScreen {
public:
    FramingScreen(QSize size, int dpi) : size_(size), dpi_(dpi) {}
    QRect geometry() const override { return QRect(QPoint(), size_); }
    int depth() const override { return 32; }
    QImage::Format format() const override { return QImage::Format_ARGB32_Premultiplied; }
    QDpi logicalDpi() const override { return QDpi(dpi_, dpi_); }
    QString name() const override { return QStringLiteral("test"); }

private:
    QSize size_;
    int dpi_;
};

class FramingWindow : public QPlatformWindow {
public:
    FramingWindow(QWindow* window, QMargins frame) : QPlatformWindow(window), frame_(frame) {
        static WId lastId = 0;
        id_ = ++lastId;
        QPlatformWindow::setGeometry(windowGeometry());
    }

    WId winId() const override { return id_; }
    QMargins frameMargins() const override { return framed_ ? frame_ : QMargins(); }
    void propagateSizeHints() override {}

    void setGeometry(const QRect& asked) override {
        QRect inside = asked;
        if (framed_ && qt_window_private(window())->positionPolicy == QWindowPrivate::WindowFrameInclusive)
            inside.translate(frame_.left(), frame_.top());
        place(inside);
    }

    void setVisible(bool visible) override {
        if (visible == visible_) return;
        visible_ = visible;
        if (!visible) {
            framed_ = false;
            QWindowSystemInterface::handleExposeEvent(window(), QRegion());
            return;
        }
        // Queued on an object of the window's own: dropped when the window goes first.
        QMetaObject::invokeMethod(&events_, [this] { frame(); }, Qt::QueuedConnection);
    }

private:
    void frame() {
        if (!visible_ || framed_) return;
        framed_ = true;
        if (!framedBefore_) {
            framedBefore_ = true;
            place(firstPlace());
        }
        QWindowSystemInterface::handleExposeEvent(window(), QRect(QPoint(), geometry().size()));
    }

    // Where the window manager frames a window for the first time: a window that the program did
    // not place goes where the window manager puts it, its frame in the middle of the free area
    // (at the area's top or left where the frame is larger); a window placed by its frame's
    // corner moves into the frame put there; one placed by its own corner stays, its frame around
    // it (the window's gravity on X11).
    QRect firstPlace() const {
        QRect inside = geometry();
        const QWindowPrivate* asked = qt_window_private(window());
        if (asked->positionAutomatic) {
            const QRect free = screen()->availableGeometry();
            const QSize outer = inside.size().grownBy(frame_);
            inside.moveTopLeft(free.topLeft() + QPoint(frame_.left(), frame_.top()) +
                               QPoint(std::max(0, (free.width() - outer.width()) / 2),
                                      std::max(0, (free.height() - outer.height()) / 2)));
        } else if (asked->positionPolicy == QWindowPrivate::WindowFrameInclusive) {
            inside.translate(frame_.left(), frame_.top());
        }
        return inside;
    }

    void place(const QRect& inside) {
        QPlatformWindow::setGeometry(inside);
        QWindowSystemInterface::handleGeometryChange(window(), inside);
        if (framed_) QWindowSystemInterface::handleExposeEvent(window(), QRect(QPoint(), inside.size()));
    }

    QMargins frame_;
    WId id_ = 0;
    bool visible_ = false;
    bool framed_ = false;
    bool framedBefore_ = false;
    QObject events_;
};

// The windows are drawn into pictures that nobody shows.
class FramingBackingStore : public QPlatformBackingStore {
public:
    using QPlatformBackingStore::QPlatformBackingStore;
    QPaintDevice* paintDevice() override { return &picture_; }
    void resize(const QSize& size, const QRegion&) override {
        if (picture_.size() != size) picture_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
    }

private:
    QImage picture_;
};

// Qt's own style, as the offscreen platform asks for.
class FramingTheme : public QPlatformTheme {
public:
    QVariant themeHint(ThemeHint hint) const override {
        if (hint == StyleNames) return QStringList{QStringLiteral("Fusion")};
        return QPlatformTheme::themeHint(hint);
    }
};

class FramingIntegration : public QPlatformIntegration {
public:
    FramingIntegration(QSize size, int dpi, QMargins frame)
        : screen_(new FramingScreen(size, dpi)), frame_(frame) {}
    ~FramingIntegration() override { QWindowSystemInterface::handleScreenRemoved(screen_); }

    void initialize() override { QWindowSystemInterface::handleScreenAdded(screen_, true); }
    bool hasCapability(Capability capability) const override {
        return capability == ThreadedPixmaps || capability == MultipleWindows || capability == WindowManagement ||
               QPlatformIntegration::hasCapability(capability);
    }
    QPlatformWindow* createPlatformWindow(QWindow* window) const override {
        const bool framed = !(window->flags() & Qt::FramelessWindowHint) && window->type() != Qt::Popup &&
                            window->type() != Qt::ToolTip && window->type() != Qt::Desktop;
        return new FramingWindow(window, framed ? frame_ : QMargins());
    }
    QPlatformBackingStore* createPlatformBackingStore(QWindow* window) const override {
        return new FramingBackingStore(window);
    }
    QPlatformFontDatabase* fontDatabase() const override { return &fonts_; }
    QAbstractEventDispatcher* createEventDispatcher() const override { return createUnixEventDispatcher(); }
    QStringList themeNames() const override { return {QStringLiteral("varnel-framing")}; }
    QPlatformTheme* createPlatformTheme(const QString& name) const override {
        return name == QLatin1String("varnel-framing") ? new FramingTheme : nullptr;
    }

private:
    FramingScreen* screen_;  // Qt's once added
    QMargins frame_;
    mutable QGenericUnixFontDatabase fonts_;
};

}  // namespace

class FramingPlatformPlugin : public QPlatformIntegrationPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QPlatformIntegrationFactoryInterface_iid FILE "FramingPlatform.json")
public:
    QPlatformIntegration* create(const QString& key, const QStringList& parameters) override {
        if (key != QLatin1String("varnel-framing")) return nullptr;
        int width = 0, height = 0, dpi = 0, left = 0, top = 0, right = 0, bottom = 0;
        bool sized = false, dotted = false, framed = false;
        for (const QString& parameter : parameters) {
            const QByteArray text = parameter.toLatin1();
            sized = sized || std::sscanf(text.constData(), "size=%dx%d", &width, &height) == 2;
            dotted = dotted || std::sscanf(text.constData(), "dpi=%d", &dpi) == 1;
            framed = framed || std::sscanf(text.constData(), "frame=%d,%d,%d,%d", &left, &top, &right, &bottom) == 4;
        }
        if (!sized || !dotted || !framed) {
            std::fprintf(stderr, "varnel-framing needs size=<width>x<height>:dpi=<dpi>:frame=<l>,<t>,<r>,<b>\n");
            return nullptr;
        }
        return new FramingIntegration(QSize(width, height), dpi, QMargins(left, top, right, bottom));
    }
};

void testsupport::deliverWindowSystemEvents() {
    QWindowSystemInterface::flushWindowSystemEvents();
}

#include "FramingPlatform.moc"
