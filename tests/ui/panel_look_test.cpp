// The look every window shares, offscreen: the one push button over the panel picture in each of
// its states, the link, where the picture has its screws and slots, texts that fit their place,
// and a window larger than its screen that keeps its status in sight in a strip that does not
// scroll.

#include "ui/PanelButton.h"
#include "ui/TextFit.h"

#include "UiTestSupport.h"
#include "platform/Resources.h"
#include "support/WindowLook.h"
#include "ui/ControlCategories.h"
#include "ui/PanelWindow.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <algorithm>

namespace {

// A small window over the panel picture with one button on it.
struct OnPanel {
    explicit OnPanel(PanelButton::Look look)
        : button(new PanelButton(QStringLiteral("Load to Computer"), QRect(40, 30, 180, 32), &window, look)) {
        window.resize(300, 100);
        loadBackGroundImage(&window, "body_off");
    }
    QWidget window;
    PanelButton* button;
};

// The button's look in a state: its title's contrast, and the colour of its face half-way across,
// near the top and near the bottom (the title sits in the middle).
struct Look {
    double title;
    QColor top, bottom;
};

Look lookOf(OnPanel& panel) {
    const QString title = panel.button->text();
    panel.button->setText(QString());
    const QImage face = look::shot(&panel.window, panel.button);
    panel.button->setText(title);
    const int x = face.width() / 2;
    return {look::titleContrast(&panel.window, panel.button), face.pixelColor(x, 4),
            face.pixelColor(x, face.height() - 5)};
}

double luminance(const QColor& c) {
    return look::luminance(c);
}

}  // namespace

TEST(PanelButton, TheTitleReadsOnEveryFaceAndADisabledButtonLooksDisabled) {
    OnPanel panel(PanelButton::Look::Face);
    PanelButton* b = panel.button;
    const Look idle = lookOf(panel);
    b->setAttribute(Qt::WA_UnderMouse, true);
    const Look hover = lookOf(panel);
    b->setDown(true);
    const Look pressed = lookOf(panel);
    b->setDown(false);
    b->setAttribute(Qt::WA_UnderMouse, false);
    b->setEnabled(false);
    const Look disabled = lookOf(panel);

    for (const auto& [name, state] : {std::pair{"idle", idle}, {"hover", hover}, {"pressed", pressed}}) {
        SCOPED_TRACE(name);
        EXPECT_GE(state.title, 4.5);
        // A face, not the panel seen through: the gradient runs from a lighter top to a darker
        // bottom when raised, the other way when pressed.
        EXPECT_NE(state.top, state.bottom);
    }
    EXPECT_GT(luminance(hover.top), luminance(idle.top)) << "the mouse lightens the face";
    EXPECT_LT(luminance(pressed.top), luminance(idle.top)) << "pressing darkens it";
    EXPECT_LT(luminance(pressed.top), luminance(pressed.bottom)) << "pressed in, lit from below";
    // Disabled: a flat face and a title dimmed well below the enabled one, still legible.
    EXPECT_EQ(disabled.top, disabled.bottom);
    EXPECT_LT(disabled.title, idle.title * 0.6);
    EXPECT_GE(disabled.title, 2.5);

    // The title's colour is the button's own: a light title on a light face would not pass.
    QPalette grey = b->palette();
    grey.setColor(QPalette::Active, QPalette::ButtonText, QColor(0x50, 0x58, 0x66));
    b->setPalette(grey);
    b->setEnabled(true);
    EXPECT_LT(look::titleContrast(&panel.window, b), 2.0);
}

TEST(PanelButton, ALinkHasNoFaceAnUnderlinedTitleAndAFaintFaceUnderTheMouse) {
    OnPanel panel(PanelButton::Look::Link);
    PanelButton* link = panel.button;
    link->setText(QStringLiteral("www.varnel.example"));
    EXPECT_GE(look::titleContrast(&panel.window, link), 4.5);
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);

    // Without its title the link is the panel itself.
    QWidget bare;
    bare.resize(panel.window.size());
    loadBackGroundImage(&bare, "body_off");
    link->setText(QString());
    EXPECT_EQ(look::shot(&panel.window, link), bare.grab(link->geometry()).toImage());
    // Under the mouse a faint face shows.
    link->setAttribute(Qt::WA_UnderMouse, true);
    EXPECT_NE(look::shot(&panel.window, link), bare.grab(link->geometry()).toImage());
    link->setAttribute(Qt::WA_UnderMouse, false);

    // The underline: a row of title pixels below the letters, as wide as most of the title.
    link->setText(QStringLiteral("www.varnel.example"));
    const QImage with = look::shot(&panel.window, link);
    link->setText(QString());
    const QImage without = look::shot(&panel.window, link);
    int widest = 0;
    for (int y = 0; y < with.height(); ++y) {
        int run = 0, longest = 0;
        for (int x = 0; x < with.width(); ++x) {
            run = with.pixel(x, y) != without.pixel(x, y) ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        widest = std::max(widest, longest);
    }
    EXPECT_GT(widest, 80);
}

// The places tests keep controls away from are where the picture really has its screws and slots:
// every pixel that stands out from its row of brushed metal lies in one of them, and each of them
// holds such pixels.
TEST(PanelPicture, TheScrewsAndSlotsLieWhereTheWindowsKeepClearOf) {
    const QImage picture(QString::fromStdString(platform::resourcesFolder() + "/body_off.png"));
    ASSERT_EQ(picture.size(), QSize(720, 450));
    const auto features = look::pictureFeatures();
    std::vector<int> marked(features.size(), 0);
    int strays = 0;
    QPoint firstStray;
    constexpr int kBevel = 6;
    for (int y = kBevel; y < picture.height() - kBevel; ++y) {
        std::vector<int> row;
        for (int x = kBevel; x < picture.width() - kBevel; ++x) row.push_back(qGray(picture.pixel(x, y)));
        std::vector<int> sorted = row;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        const int median = sorted[sorted.size() / 2];
        for (int x = kBevel; x < picture.width() - kBevel; ++x) {
            if (std::abs(row[static_cast<size_t>(x - kBevel)] - median) <= 10) continue;
            bool inside = false;
            for (size_t f = 0; f < features.size(); ++f)
                if (features[f].contains(x, y)) {
                    inside = true;
                    ++marked[f];
                }
            if (!inside && strays++ == 0) firstStray = QPoint(x, y);
        }
    }
    EXPECT_EQ(strays, 0) << "the first at " << firstStray.x() << ", " << firstStray.y();
    for (size_t f = 0; f < features.size(); ++f) EXPECT_GT(marked[f], 20) << "feature " << f;
}

// A text too long for its label wraps; lines that do not fit even so are shown in a smaller font,
// just as much smaller as they need; what does not fit even at the smallest size ends with an
// ellipsis: the start is always shown.
TEST(FitLabel, WrapsShrinksJustEnoughAndElidesOnlyAtTheEnd) {
    const QString sentence = QStringLiteral("Import all memory data over ,begin to synchronize presetlist from device");
    struct Case {
        const char* name;
        QString text;
        int width;
        int lines;     // the label's height in lines of its own font
        bool smaller;  // shown in a smaller font
        bool whole;    // every word shown
    };
    const Case cases[] = {
        {"a sentence on two lines", sentence, 400, 2, false, true},
        {"a path without spaces on two lines", QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI"),
         400, 2, false, true},
        {"a sentence that needs three lines, on two in a smaller font", sentence, 240, 2, true, true},
        {"a sentence cut to one line at the smallest size", sentence, 200, 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.resize(420, 200);
        FitLabel label(&window);
        setFontPoints(&label, 12);
        const int lineHeight = QFontMetrics(label.font()).lineSpacing();
        label.setGeometry(0, 0, c.width, c.lines * lineHeight + 2);
        label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label.setText(c.text);
        const QFont shown = label.fontFor(c.text);
        EXPECT_EQ(shown.pointSize() < 12, c.smaller) << shown.pointSize();
        if (!c.whole) {
            EXPECT_EQ(shown.pointSize(), kMinimumTextPoints);
        } else if (c.smaller) {
            // One point larger would not fit.
            QFont larger = shown;
            larger.setPointSize(shown.pointSize() + 1);
            const QRect need = QFontMetrics(larger).boundingRect(QRect(0, 0, c.width, 1 << 20),
                                                                 Qt::AlignLeft | Qt::TextWordWrap, c.text);
            EXPECT_GT(need.height(), label.contentsRect().height());
        }
        const QImage full = label.grab().toImage();
        // The first line starts as the text starts.
        FitLabel start(&window);
        start.setGeometry(label.geometry());
        start.setAlignment(label.alignment());
        start.setFont(shown);
        start.setText(c.text.left(6));
        const QImage head = start.grab().toImage();
        const int headWidth = QFontMetrics(shown).horizontalAdvance(c.text.left(6));
        const int headHeight = QFontMetrics(shown).lineSpacing();
        EXPECT_EQ(full.copy(0, 0, headWidth - 2, headHeight), head.copy(0, 0, headWidth - 2, headHeight));
        // Every line has ink; the last line's end is the text's end or an ellipsis.
        for (int line = 0; line < c.lines; ++line) {
            const QImage band = full.copy(0, line * lineHeight, full.width(), lineHeight);
            EXPECT_GT(uitest::countPixels(band, [](QColor p) { return p.alpha() > 0; }), 0) << "line " << line;
        }
        EXPECT_EQ(look::fitsWhole(&label, c.text), c.whole);
    }
}

// The box a label gives as its text's place holds the text's ink and is no wider than the lines
// drawn, wherever the label aligns them, on one line or wrapped, elided, and within contents
// narrowed by margins.
TEST(FitLabel, TheTextsPlaceIsWhereItsLinesAreDrawn) {
    const QString sentence = QStringLiteral("Wait for the mixer's answer to the request under way.");
    struct Case {
        const char* name;
        QString text;
        Qt::Alignment alignment;
        QMargins margins;
        bool wraps;
    };
    const Case cases[] = {
        {"one line at the top left", QStringLiteral("Preset List Loaded!"), Qt::AlignLeft | Qt::AlignTop, {}, true},
        {"one line in the middle", QStringLiteral("Preset List Loaded!"), Qt::AlignCenter, {}, true},
        {"wrapped, at the left, in the middle", sentence, Qt::AlignLeft | Qt::AlignVCenter, {}, true},
        {"wrapped within narrowed contents", sentence, Qt::AlignLeft | Qt::AlignVCenter, {120, 0, 40, 0}, true},
        {"elided on one line", sentence + sentence, Qt::AlignRight | Qt::AlignVCenter, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.resize(420, 100);
        FitLabel label(QRect(0, 0, 400, 80), &window);
        setFontPoints(&label, 16);
        label.setWordWrap(c.wraps);
        label.setAlignment(c.alignment);
        label.setContentsMargins(c.margins);
        const QImage without = label.grab().toImage();
        label.setText(c.text);
        const QImage with = label.grab().toImage();
        QRect ink;
        for (int y = 0; y < with.height(); ++y)
            for (int x = 0; x < with.width(); ++x)
                if (with.pixel(x, y) != without.pixel(x, y)) ink |= QRect(x, y, 1, 1);
        ASSERT_FALSE(ink.isEmpty());
        const QRect place = label.textRect();
        EXPECT_TRUE(label.contentsRect().contains(place));
        EXPECT_TRUE(place.adjusted(-2, -2, 2, 2).contains(ink))
            << "ink " << ink.x() << "," << ink.y() << " " << ink.width() << " x " << ink.height() << " place "
            << place.x() << "," << place.y() << " " << place.width() << " x " << place.height();
        // Apart by no more than a letter's side bearing.
        EXPECT_LE(std::abs(place.left() - ink.left()), 6);
        EXPECT_LE(std::abs(place.right() - ink.right()), 6);
    }
    FitLabel empty(QRect(0, 0, 400, 80), nullptr);
    EXPECT_TRUE(empty.textRect().isEmpty());
}

// Without word wrap a label keeps its text on one line: shrunk to fit, and cut at its end with an
// ellipsis only below the smallest size.
TEST(FitLabel, WithoutWordWrapKeepsOneLine) {
    QWidget window;
    window.resize(420, 100);
    FitLabel label(QRect(0, 0, 240, 40), &window);
    label.setWordWrap(false);
    setFontPoints(&label, 18, true);
    const QString name = QStringLiteral("Varnel Utility for the K42 Console");
    const QFont shown = label.fontFor(name);
    EXPECT_LT(shown.pointSize(), 18);
    EXPECT_LE(QFontMetrics(shown).horizontalAdvance(name), label.contentsRect().width());
    EXPECT_TRUE(look::fitsWhole(&label, name));
    const QString tooLong = name + QStringLiteral(", Service Edition for every mixer of the series");
    EXPECT_EQ(label.fontFor(tooLong).pointSize(), kMinimumTextPoints);
    EXPECT_TRUE(look::elidesAtItsEnd(&label, tooLong));
}

// A label whose text starts with a path: a path longer than a line, followed by words, is
// shortened in its middle to one line, so that the words keep the label's size where they can;
// where they do not fit even at the smallest size, the path is shortened further. The words show
// whole, the path keeps its start and its end, and a text of one word or one that fits is shown as
// it is.
TEST(FitLabel, ShortensAPathInItsMiddleSoThatTheWordsAfterItShowWhole) {
    const QString path = QStringLiteral("/dev/serial/by-id/usb-Acme_USB_UART_Bridge_A50285BI-if00-port0:");
    const QString words = QStringLiteral(" no permission. Add your user to the group dialout and log in again.");
    struct Case {
        const char* name;
        QString text;
        int width;
        int lines;       // the label's height in lines of its own font
        bool shortened;  // the path shortened
        int points;      // the size shown: the label's own (11), smaller (-1), or the smallest
    };
    const Case cases[] = {
        {"a short path and the words", QStringLiteral("/dev/ttyUSB15:") + words, 300, 3, false, 11},
        {"a long path alone", path, 300, 3, false, 11},
        {"a long path and the words", path + words, 300, 3, true, 11},
        {"a long path and the words in a narrower label", path + words, 220, 3, true, -1},
        {"a long path and the words on two lines", path + words, 300, 2, true, kMinimumTextPoints},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.resize(420, 200);
        FitLabel label(&window);
        label.setShortensFirstWord(true);
        setFontPoints(&label, 11);
        label.setGeometry(0, 0, c.width, c.lines * QFontMetrics(label.font()).lineSpacing() + 2);
        label.setText(c.text);
        const QString shown = label.shownText();
        const int points = label.fontFor(shown).pointSize();
        EXPECT_EQ(shown != c.text, c.shortened) << shown.toStdString();
        if (c.points > 0) {
            EXPECT_EQ(points, c.points);
        } else {
            EXPECT_LT(points, 11);
            EXPECT_GT(points, kMinimumTextPoints);
        }
        EXPECT_TRUE(look::fitsWhole(&label, shown)) << shown.toStdString() << " at " << points;
        if (!c.shortened) continue;
        EXPECT_TRUE(shown.endsWith(words));
        const QString shownPath = shown.chopped(words.size());
        EXPECT_TRUE(shownPath.startsWith(QStringLiteral("/dev/")));
        EXPECT_TRUE(shownPath.endsWith(QStringLiteral("-port0:")));
        EXPECT_TRUE(shownPath.contains(QChar(0x2026)));
        EXPECT_LE(label.fontMetrics().horizontalAdvance(shownPath), label.contentsRect().width());
    }
}

TEST(FitLabel, FontToFitShrinksOnlyAsFarAsTheWidthNeeds) {
    QFont bold;
    bold.setPointSize(30);
    bold.setBold(true);
    const QString text = QStringLiteral("Equipment is rebooting,please wait...29");
    const int full = QFontMetrics(bold).horizontalAdvance(text);
    struct Case {
        int width;
        int points;  // -1: the largest size that fits
    };
    for (const Case& c : {Case{full, 30}, Case{full + 100, 30}, Case{full - 1, -1}, Case{full / 2, -1}, Case{10, 8}}) {
        SCOPED_TRACE(c.width);
        const QFont fitted = fontToFit(bold, text, c.width);
        EXPECT_TRUE(fitted.bold());
        if (c.points > 0) {
            EXPECT_EQ(fitted.pointSize(), c.points);
            continue;
        }
        EXPECT_LE(QFontMetrics(fitted).horizontalAdvance(text), c.width);
        QFont larger = fitted;
        larger.setPointSize(fitted.pointSize() + 1);
        EXPECT_GT(QFontMetrics(larger).horizontalAdvance(text), c.width);
    }
}

// A window whose view is larger than any part of the screen shows it scrolled, and its strip (a
// status line across the view and a spinner at its far side) along the window's edge nearer to
// them, which does not scroll: there they are seen wherever the user scrolls, the status line
// keeps its left edge and its distance from the right edge, narrowed to the window, and the
// spinner is moved in as far from the right edge as it was, over the panel picture. The window
// opens with its button in sight, the view scrolled no further than that needs; the rows between
// the last control and the strip's edge are not scrolled to. A status that appears or goes, the
// spinner starting and stopping, and the focus leaving a button the window disables move nothing.
// Shown whole again, the view takes its status line and spinner back, as they were made.
TEST(PanelWindow, AWindowLargerThanItsScreenKeepsItsStatusInAStripThatDoesNotScroll) {
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    const QSize large = screen * 2;
    const struct {
        const char* edge;
        bool top;
    } edges[] = {{"status at the bottom", false}, {"status at the top", true}};
    for (const auto& edge : edges) {
        SCOPED_TRACE(edge.edge);
        // From the edge the status lies at: the status line, the spinner, then the controls.
        auto fromEdge = [&](int y, int height) { return edge.top ? y : large.height() - y - height; };
        QWidget window;
        auto* view = new QWidget;
        view->setFixedSize(large);
        loadBackGroundImage(view, "body_off");
        auto* status = new FitLabel(QRect(40, fromEdge(30, 60), large.width() - 80, 60), view);
        status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        auto* spinner = new QWidget(view);
        spinner->setGeometry(large.width() - 300, fromEdge(100, 10), 200, 10);
        spinner->hide();
        auto* load = new PanelButton(QStringLiteral("Load"), QRect(40, fromEdge(300, 30), 140, 30), view);
        auto* restore =
            new PanelButton(QStringLiteral("Restore"), QRect(large.width() - 200, fromEdge(400, 30), 140, 30), view);
        // Next in the focus chain after Restore, far from it.
        auto* backup = new PanelButton(QStringLiteral("Backup"), QRect(200, fromEdge(300, 30), 140, 30), view);
        fitToScreen(&window, view, {spinner, status}, {restore});
        window.show();

        auto* area = window.findChild<QScrollArea*>();
        ASSERT_TRUE(area && area->isVisible());
        QScrollBar* across = area->horizontalScrollBar();
        QScrollBar* down = area->verticalScrollBar();
        const QRect seen(area->viewport()->mapTo(&window, QPoint()), area->viewport()->size());
        auto place = [&](QWidget* widget) { return QRect(widget->mapTo(&window, QPoint()), widget->size()); };
        // Opened with Restore whole in sight, no further from the top left than that needs.
        EXPECT_TRUE(seen.contains(place(restore)));
        EXPECT_EQ(across->value(), restore->mapTo(area->widget(), QPoint()).x() + 140 - seen.width());
        // The strip lies along the window's edge beside the scroll area, the status line
        // narrowed to the window: the scroll area holds neither.
        EXPECT_EQ(edge.top ? seen.top() > place(status).bottom() : seen.bottom() < place(status).top(), true);
        EXPECT_FALSE(area->isAncestorOf(status));
        EXPECT_EQ(place(status).left(), 40);
        EXPECT_EQ(window.width() - place(status).right() - 1, 40);
        // The rows beyond the last control hold only the panel: the view scrolls less than its
        // height.
        EXPECT_LT(area->widget()->height(), large.height());
        // The panel picture, dark, behind the strip: not the window's light colour.
        const QImage strip = window.grab(QRect(place(status).left() - 20, place(status).top(), 10, 10)).toImage();
        EXPECT_LT(look::luminance(strip.pixelColor(0, 0)), 0.2);

        for (const bool farCorner : {true, false}) {
            SCOPED_TRACE(farCorner ? "scrolled to the far corner" : "scrolled to the top left");
            across->setValue(farCorner ? across->maximum() : 0);
            down->setValue(farCorner ? down->maximum() : 0);
            const QPoint scrolled(across->value(), down->value());
            const QRect loadPlace = place(load), restorePlace = place(restore), backupPlace = place(backup);
            status->setText(QStringLiteral("Current process failed!"));
            spinner->show();
            EXPECT_TRUE(window.rect().contains(place(spinner)));
            EXPECT_EQ(window.width() - place(spinner).right() - 1, 100);
            // The user pressed Restore, which the window locks: the focus moves on to Backup.
            restore->setFocus();
            restore->setEnabled(false);
            EXPECT_EQ(window.focusWidget(), backup);
            status->clear();
            spinner->hide();
            restore->setEnabled(true);
            EXPECT_EQ(QPoint(across->value(), down->value()), scrolled);
            EXPECT_EQ(place(load), loadPlace);
            EXPECT_EQ(place(restore), restorePlace);
            EXPECT_EQ(place(backup), backupPlace);
        }

        // The view made smaller than the screen.
        window.hide();
        view->setFixedSize(screen / 2);
        window.show();
        EXPECT_FALSE(area->isVisible());
        EXPECT_EQ(status->parentWidget(), view);
        EXPECT_EQ(status->geometry(), QRect(40, fromEdge(30, 60), large.width() - 80, 60));
        EXPECT_EQ(spinner->parentWidget(), view);
        EXPECT_TRUE(spinner->isHidden());
    }
}
