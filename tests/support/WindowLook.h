#pragma once
// What the window tests check of the look, offscreen:
//   - the desktops they check it under: the desktop's sans-serif font (DejaVu Sans, or Nimbus
//     Sans, whose lines are taller) and its palette (none, a dark or a light one), set on the
//     application as a platform theme sets them;
//   - the contrast of a text against what is behind it, from the window's own pixels: the text's
//     pixels are those that change when the text is taken away, and the ratio (WCAG) is taken
//     where text and background differ most, a glyph's stem; the same for a state mark (a chosen
//     radio button, a bar's fill) against what shows without it; for a coloured text on the
//     panel's grain, the ratio of its colour to the median of the panel pixels behind it;
//   - whether a text fits a label's place whole, by the metrics of the font the label shows it in
//     against its rect, with the wrapping the label does, and whether one too long for a line
//     even at the smallest size ends with an ellipsis;
//   - the screws and the row of slots of the panel picture ("body_off", 720 x 450, drawn by
//     resources/tools/make_body_off.py) as a window of any size shows them stretched, so that a
//     test can check that no control lies over them.
// Header only; for tests that link the Qt windows (varnel_ui).

#include "ui/PanelButton.h"
#include "ui/TextFit.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QWidget>

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

namespace look {

// ---- The desktop --------------------------------------------------------------------------------

enum class DesktopPalette { None, Dark, Light };

// What a desktop gives the windows: its sans-serif font and its palette.
struct Desktop {
    const char* name;  // for the test's name
    const char* font;
    DesktopPalette palette;
};

// DejaVu Sans is the font the tests' machines fall back to; Nimbus Sans (fonts-urw-base35) draws
// lines about a fifth taller at the same size (34 pixels at 18 points against 28), as Noto Sans,
// the font of a major desktop, does. No palette is the style's own.
inline const Desktop kDesktops[] = {
    {"DejaVuSans", "DejaVu Sans", DesktopPalette::None},
    {"DejaVuSansDark", "DejaVu Sans", DesktopPalette::Dark},
    {"DejaVuSansLight", "DejaVu Sans", DesktopPalette::Light},
    {"NimbusSans", "Nimbus Sans", DesktopPalette::None},
    {"NimbusSansDark", "Nimbus Sans", DesktopPalette::Dark},
    {"NimbusSansLight", "Nimbus Sans", DesktopPalette::Light},
};

inline void PrintTo(const Desktop& desktop, std::ostream* out) {
    *out << desktop.name;
}
inline std::string desktopName(const ::testing::TestParamInfo<Desktop>& info) {
    return info.param.name;
}

// A palette as a desktop's theme gives it: every role of the three groups, from the colours of the
// window, its text, the fields, their text, the buttons and the highlight.
inline QPalette desktopPalette(QColor window, QColor windowText, QColor base, QColor text, QColor button,
                               QColor highlight, QColor disabledText) {
    QPalette palette(windowText, button, button.lighter(130), button.darker(160), button.darker(120), text, Qt::white,
                     base, window);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::AlternateBase, window);
        palette.setColor(group, QPalette::ButtonText, windowText);
        palette.setColor(group, QPalette::Highlight, highlight);
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
        palette.setColor(group, QPalette::ToolTipBase, window);
        palette.setColor(group, QPalette::ToolTipText, windowText);
        palette.setColor(group, QPalette::PlaceholderText, disabledText);
    }
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabledText);
    return palette;
}

// A dark desktop's colours (as KDE's Breeze Dark) and a light one's (as Breeze): neither is the
// style's own, and their highlight gives white text less than 3:1.
inline QPalette darkPalette() {
    return desktopPalette(QColor(0x31, 0x36, 0x3b), QColor(0xef, 0xf0, 0xf1), QColor(0x23, 0x26, 0x29),
                          QColor(0xef, 0xf0, 0xf1), QColor(0x31, 0x36, 0x3b), QColor(0x3d, 0xae, 0xe9),
                          QColor(0x6e, 0x71, 0x75));
}
inline QPalette lightPalette() {
    return desktopPalette(QColor(0xef, 0xf0, 0xf1), QColor(0x23, 0x26, 0x29), QColor(0xfc, 0xfc, 0xfc),
                          QColor(0x23, 0x26, 0x29), QColor(0xef, 0xf0, 0xf1), QColor(0x3d, 0xae, 0xe9),
                          QColor(0xa0, 0xa2, 0xa4));
}

// Sets a desktop's font and palette on the application while it lives; the application's own
// come back after.
class DesktopScope {
public:
    explicit DesktopScope(const Desktop& desktop) : font_(QApplication::font()), palette_(QApplication::palette()) {
        QFont font = font_;
        font.setFamily(QString::fromUtf8(desktop.font));
        QApplication::setFont(font);
        if (desktop.palette == DesktopPalette::Dark) QApplication::setPalette(darkPalette());
        if (desktop.palette == DesktopPalette::Light) QApplication::setPalette(lightPalette());
    }
    ~DesktopScope() {
        QApplication::setPalette(palette_);
        QApplication::setFont(font_);
    }
    DesktopScope(const DesktopScope&) = delete;
    DesktopScope& operator=(const DesktopScope&) = delete;

private:
    QFont font_;
    QPalette palette_;
};

// The base of the look tests that run under each desktop (kDesktops): the desktop's font and
// palette are set while the test runs, and a font the system does not have (a fallback would be
// drawn in its place) fails the test at once.
class DesktopTest : public ::testing::TestWithParam<Desktop> {
protected:
    void SetUp() override;

private:
    DesktopScope desktop_{GetParam()};
};

// Sets the application's palette as a platform theme does, and delivers the change to the widgets
// shown: Qt hands it to them in posted events, which a picture taken at once would come before.
inline void setDesktopPalette(const QPalette& palette) {
    QApplication::setPalette(palette);
    QCoreApplication::sendPostedEvents();
}

// Pictures of windows under no desktop palette, a dark one and a light one, each set on the
// application while the windows are shown, as a platform theme changes it: windows that take none
// of their colours from the desktop look the same in all three. The application's own palette
// comes back after.
inline std::vector<std::vector<QImage>> underEachPalette(const std::vector<QWidget*>& windows) {
    const QPalette own = QApplication::palette();
    std::vector<std::vector<QImage>> pictures;
    for (const QPalette& palette : {own, darkPalette(), lightPalette()}) {
        setDesktopPalette(palette);
        std::vector<QImage> shots;
        for (QWidget* window : windows) shots.push_back(window->grab().toImage());
        pictures.push_back(shots);
    }
    setDesktopPalette(own);
    return pictures;
}

// Whether a font is of the family: the font the system found for it, not a fallback.
inline bool ofFamily(const QFont& font, const QString& family) {
    return QFontInfo(font).family().startsWith(family);
}

// The shown texts of a window (labels, fields, buttons, boxes) whose font is not of the family:
// a desktop's font must reach every one.
inline std::vector<std::string> textsNotIn(QWidget* window, const QString& family) {
    std::vector<std::string> found;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        const bool text = qobject_cast<QLabel*>(w) || qobject_cast<QLineEdit*>(w) ||
                          qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
                          qobject_cast<QGroupBox*>(w);
        if (text && w->isVisibleTo(window) && !ofFamily(w->font(), family))
            found.push_back(std::string(w->metaObject()->className()) + " in " +
                            QFontInfo(w->font()).family().toStdString());
    }
    return found;
}

inline void DesktopTest::SetUp() {
    ASSERT_TRUE(ofFamily(QApplication::font(), QString::fromUtf8(GetParam().font)))
        << GetParam().font << " is not installed (scripts/setup installs it)";
}

// Relative luminance of an sRGB colour.
inline double luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

inline double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A control's place in its window.
inline QRect placeIn(QWidget* window, QWidget* control) {
    return QRect(control->mapTo(window, QPoint()), control->size());
}

// The control's area as the window draws it, with everything under and over it.
inline QImage shot(QWidget* window, QWidget* control) {
    return window->grab(placeIn(window, control)).toImage();
}

// The contrast of a text in an area of the window against what is behind it: showText(false)
// takes the text away, showText(true) puts it back. 1 when no pixel changes (no text drawn at all).
inline double textContrast(QWidget* window, const QRect& area, const std::function<void(bool)>& showText) {
    showText(true);
    const QImage with = window->grab(area).toImage();
    showText(false);
    const QImage without = window->grab(area).toImage();
    showText(true);
    double best = 1.0;
    for (int y = 0; y < with.height(); ++y)
        for (int x = 0; x < with.width(); ++x)
            if (with.pixel(x, y) != without.pixel(x, y))
                best = std::max(best, contrast(with.pixelColor(x, y), without.pixelColor(x, y)));
    return best;
}

// The same for a control's text within the control's place.
inline double textContrast(QWidget* window, QWidget* control, const std::function<void(bool)>& showText) {
    return textContrast(window, placeIn(window, control), showText);
}

// The contrast of a text's colour against the median of the pixels behind the text: those of the
// box around the pixels of the area that change when the text is taken away (showText(false);
// showText(true) puts it back), as they show without it. A text on an even panel reads as it does
// against the panel's usual tone there, which no single dark or light pixel of the panel's grain
// decides. The area is one of the widget that draws the text and what lies under it (a window, or
// the view that a window scrolls: a part scrolled out of sight is drawn as well). 1 when no pixel
// changes (no text drawn at all).
inline double contrastToMedianBehind(QWidget* widget, const QRect& area, const QColor& text,
                                     const std::function<void(bool)>& showText) {
    showText(true);
    const QImage with = widget->grab(area).toImage();
    showText(false);
    const QImage without = widget->grab(area).toImage();
    showText(true);
    QRect box;
    for (int y = 0; y < with.height(); ++y)
        for (int x = 0; x < with.width(); ++x)
            if (with.pixel(x, y) != without.pixel(x, y)) box |= QRect(x, y, 1, 1);
    if (box.isEmpty()) return 1.0;
    std::vector<double> behind;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) behind.push_back(luminance(without.pixelColor(x, y)));
    const auto middle = behind.begin() + static_cast<std::ptrdiff_t>(behind.size() / 2);
    std::nth_element(behind.begin(), middle, behind.end());
    const double lt = luminance(text), lb = *middle;
    return (std::max(lt, lb) + 0.05) / (std::min(lt, lb) + 0.05);
}

// The contrast of a state mark against what shows without it: mark(false) takes the state away,
// mark(true) puts it back.
inline double markContrast(QWidget* window, QWidget* control, const std::function<void(bool)>& mark) {
    return textContrast(window, control, mark);
}

// The title of a button, radio button or check box against its face or the panel.
inline double titleContrast(QWidget* window, QAbstractButton* button) {
    const QString title = button->text();
    return textContrast(window, button, [&](bool shown) { button->setText(shown ? title : QString()); });
}

// The push buttons of a window shown that break the one look, each with what it breaks: a button
// not drawn by PanelButton; a title below 4.5:1 against its face, enabled or under the mouse; a
// disabled title that does not read as dimmed (above three quarters of the enabled contrast).
// Each button is left enabled.
inline std::vector<std::string> unreadableButtons(QWidget* window) {
    std::vector<std::string> found;
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        if (!button->isVisibleTo(window)) continue;
        const std::string name = '"' + button->text().toStdString() + '"';
        if (!dynamic_cast<PanelButton*>(button)) {
            found.push_back(name + " has another look");
            continue;
        }
        button->setEnabled(true);
        const double enabled = titleContrast(window, button);
        button->setAttribute(Qt::WA_UnderMouse, true);
        const double hover = titleContrast(window, button);
        button->setAttribute(Qt::WA_UnderMouse, false);
        button->setEnabled(false);
        const double disabled = titleContrast(window, button);
        button->setEnabled(true);
        if (enabled < 4.5) found.push_back(name + " enabled " + std::to_string(enabled));
        if (hover < 4.5) found.push_back(name + " under the mouse " + std::to_string(hover));
        if (disabled >= enabled * 0.75) found.push_back(name + " disabled " + std::to_string(disabled));
    }
    return found;
}

// The text a combo box shows against its face.
inline double comboContrast(QWidget* window, QComboBox* box) {
    const int item = box->currentIndex();
    const QString text = box->itemText(item);
    return textContrast(window, box, [&](bool shown) { box->setItemText(item, shown ? text : QString()); });
}

// ---- Fit ----------------------------------------------------------------------------------------

// Whether text, shown in the widget, fits the widget's place whole: a label's contents (wrapped at
// spaces when it wraps; a FitLabel also breaks a word too long for a line), a line edit's one line
// between its margins, a button's or radio button's title beside its indicator or inside its face,
// a combo box's field. A FitLabel and a PanelButton are measured in the font they show the text
// in, which they shrink for a text that does not fit otherwise.
inline bool fitsWhole(const QWidget* widget, const QString& text) {
    QFont shown = widget->font();
    if (const auto* label = dynamic_cast<const FitLabel*>(widget)) shown = label->fontFor(text);
    if (const auto* button = dynamic_cast<const PanelButton*>(widget)) shown = button->titleFont(text);
    const QFontMetrics metrics(shown);
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) {
        const QMargins margins = edit->textMargins();
        const QRect area = edit->contentsRect().marginsRemoved(margins);
        // A line edit keeps 2 pixels on either side of its text, and one for the cursor.
        return metrics.horizontalAdvance(text) + 5 <= area.width() && metrics.height() <= area.height();
    }
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        const QRect area = label->contentsRect();
        const bool fitLabel = dynamic_cast<const FitLabel*>(label) != nullptr;
        std::vector<int> wraps{0};
        if (label->wordWrap()) wraps = {Qt::TextWordWrap};
        if (fitLabel && label->wordWrap()) wraps.push_back(Qt::TextWrapAnywhere);
        for (int wrap : wraps) {
            const QRect need =
                metrics.boundingRect(QRect(0, 0, area.width(), 1 << 20), Qt::AlignLeft | Qt::AlignTop | wrap, text);
            if (need.width() <= area.width() && need.height() <= area.height()) return true;
        }
        return false;
    }
    if (const auto* radio = qobject_cast<const QRadioButton*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(radio);
        option.text = text;
        const QRect area = radio->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, radio);
        return metrics.horizontalAdvance(text) <= area.width() && metrics.height() <= area.height();
    }
    if (dynamic_cast<const PanelButton*>(widget)) {
        // The title keeps 6 pixels from either side.
        return metrics.horizontalAdvance(text) + 12 <= widget->width() && metrics.height() <= widget->height();
    }
    if (const auto* box = qobject_cast<const QComboBox*>(widget)) {
        QStyleOptionComboBox option;
        option.initFrom(box);
        const QRect area =
            box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box);
        return metrics.horizontalAdvance(text) <= area.width();
    }
    return false;
}

// The text a label, line edit or button shows; and giving it one, a line edit showing its start
// as the windows' fields shown as labels do.
inline QString shownText(const QWidget* widget) {
    if (const auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) return edit->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    return {};
}
inline void setShownText(QWidget* widget, const QString& text) {
    if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(text);
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        edit->setText(text);
        edit->setCursorPosition(0);
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) button->setText(text);
}

// Whether a text too long for a widget's one line is shown as its start ended with an ellipsis:
// the widget draws it exactly as it draws the text cut at its end, to the room the widget has in
// the font it shows the text in, with "..." added. A widget that cuts the text elsewhere (inside a
// letter, or at its start) or wraps it onto another line does not. The widget keeps the text it
// had.
inline bool elidesAtItsEnd(QWidget* widget, const QString& text) {
    int room = widget->contentsRect().width();
    QFont font = widget->font();
    if (const auto* label = dynamic_cast<const FitLabel*>(widget)) font = label->fontFor(text);
    if (const auto* button = dynamic_cast<const PanelButton*>(widget)) {
        room = widget->width() - 12;
        font = button->titleFont(text);
    }
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget))
        room = edit->contentsRect().marginsRemoved(edit->textMargins()).width() - 5;
    const QString elided = QFontMetrics(font).elidedText(text, Qt::ElideRight, room);
    const QString before = shownText(widget);
    setShownText(widget, text);
    const QImage whole = widget->grab().toImage();
    setShownText(widget, elided);
    const QImage cut = widget->grab().toImage();
    setShownText(widget, before);
    return elided != text && whole == cut;
}

// ---- The panel picture --------------------------------------------------------------------------

// Where the picture has its screws (with their countersinks) and its row of slots, in the
// picture's own pixels.
inline std::vector<QRect> pictureFeatures() {
    constexpr int kScrewReach = 8;
    std::vector<QRect> features;
    for (QPoint centre : {QPoint(13, 13), QPoint(706, 13), QPoint(13, 436), QPoint(706, 436)})
        features.emplace_back(centre - QPoint(kScrewReach, kScrewReach),
                              QSize(2 * kScrewReach + 1, 2 * kScrewReach + 1));
    features.emplace_back(103, 426, 515, 11);
    return features;
}

// The same places in a window of this size, over which the picture is stretched.
inline std::vector<QRect> panelFeatures(const QSize& window) {
    const double sx = window.width() / 720.0, sy = window.height() / 450.0;
    std::vector<QRect> scaled;
    for (const QRect& f : pictureFeatures())
        scaled.push_back(QRectF(f.x() * sx, f.y() * sy, f.width() * sx, f.height() * sy).toAlignedRect());
    return scaled;
}

// A widget's own class, also where it declares no Qt meta-object of its own.
inline std::string className(const QWidget& widget) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(widget).name(), nullptr, nullptr, &status);
    std::string result = status == 0 && name ? name : typeid(widget).name();
    std::free(name);
    return result;
}

// The shown controls of a window that lie over a screw or the slots, by class and object name
// (empty when none does). The picture itself and a view that carries it cover the whole window and
// do not count.
inline std::vector<std::string> controlsOverPanelFeatures(QWidget* window) {
    std::vector<std::string> over;
    const std::vector<QRect> features = panelFeatures(window->size());
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || w->isWindow()) continue;
        const QRect place(w->mapTo(window, QPoint()), w->size());
        if (place == window->rect()) continue;
        for (const QRect& f : features)
            if (place.intersects(f)) {
                QString what = QString::fromStdString(className(*w));
                if (const auto* b = qobject_cast<const QAbstractButton*>(w)) what += " \"" + b->text() + '"';
                if (const auto* l = qobject_cast<const QLabel*>(w)) what += " \"" + l->text() + '"';
                over.push_back(what.toStdString());
                break;
            }
    }
    return over;
}

}  // namespace look
