/*
 * Draws the frame of a tree property sheet: a caption bar across the top of the frame window and a
 * message below it, with the property pages laid over that message area. The base class holds the
 * caption and message state. Each setter stores its value and asks the window to repaint only the
 * area it affects. PaintFrame draws the caption when it is visible, then the message. The default
 * frame is itself the window: its paint event calls PaintFrame, and resizes, added children and
 * caption changes move every CPropertyPage child onto the message area.
 */
#include "admin/gui/PropPageFrame.h"

#include <QChildEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPalette>

#include "admin/gui/PropertyPage.h"

namespace TreePropSheet {

// --- CPropPageFrame ---

CPropPageFrame::~CPropPageFrame() = default;

QRect CPropPageFrame::ClientRect() const {
    // GetFrameWindow is not const, so const is cast away to reach it. With no window the rectangle
    // is empty, and so is every area built from it.
    const QWidget* window = const_cast<CPropPageFrame*>(this)->GetFrameWindow();
    return window ? window->rect() : QRect();
}

void CPropPageFrame::SetCaptionVisible(bool visible) {
    m_CaptionVisible = visible;
    InvalidateArea(GetCaptionArea());
}

void CPropPageFrame::SetCaptionBarHeight(int height) {
    m_CaptionBarHeight = height;
    InvalidateArea(GetCaptionArea());
}

void CPropPageFrame::SetCaptionTextAndIcon(const QString& text, const QIcon& icon) {
    m_CaptionText = text;
    m_CaptionIcon = icon;
    InvalidateArea(GetCaptionArea());
}

void CPropPageFrame::SetMessageText(const QString& text) {
    m_MessageText = text;
    InvalidateArea(GetMessageArea());
}

void CPropPageFrame::SetMessageFormat(int flags) {
    m_MessageFormat = flags;
    InvalidateArea(GetMessageArea());
}

void CPropPageFrame::PaintFrame(QPainter& painter) {
    // The message is drawn even when its text is empty.
    if (m_CaptionVisible)
        PaintCaption(painter, GetCaptionArea(), m_CaptionText, m_CaptionIcon);
    PaintMessage(painter, GetMessageArea(), m_MessageText, m_MessageFormat);
}

QRect CPropPageFrame::GetMessageArea() const {
    QRect rect = ClientRect();
    if (m_CaptionVisible)
        rect.setTop(rect.top() + m_CaptionBarHeight);
    return rect;
}

void CPropPageFrame::PaintMessage(QPainter& painter, const QRect& rect, const QString& text, int flags) {
    painter.save();
    const QWidget* window = GetFrameWindow();
    // Without a frame window the text is drawn in black.
    painter.setPen(window ? window->palette().color(QPalette::WindowText) : QColor(Qt::black));
    // A message too long for the area breaks into lines rather than being cut off.
    const QFontMetrics metrics(painter.font());
    // The text gets 8 pixels of margin on each side, so 16 come off the width: in a 300-wide area,
    // a single-line message wider than 284 pixels is switched to word wrap.
    if ((flags & Qt::TextSingleLine) && metrics.horizontalAdvance(text) > rect.width() - 16)
        flags = (flags & ~Qt::TextSingleLine) | Qt::TextWordWrap;
    painter.drawText(rect.adjusted(8, 0, -8, 0), flags, text);
    // Restoring the painter keeps the changed pen from reaching later painting.
    painter.restore();
}

QRect CPropPageFrame::GetCaptionArea() const {
    QRect rect = ClientRect();
    // When the caption is hidden the height is 0, so painting or invalidating the caption touches
    // nothing.
    rect.setHeight(m_CaptionVisible ? m_CaptionBarHeight : 0);
    return rect;
}

// The base frame draws no caption.
void CPropPageFrame::PaintCaption(QPainter&, const QRect&, const QString&, const QIcon&) {}

void CPropPageFrame::InvalidateArea(const QRect& rect) {
    if (QWidget* window = GetFrameWindow())
        window->update(rect);
}

void FillGradient(QPainter& painter, const QRect& rect, const QColor& from, const QColor& to) {
    const int left = rect.left();
    const int right = rect.left() + rect.width();  // the right edge itself is drawn too
    if (right < left)
        return;
    double r = from.red();
    double g = from.green();
    double b = from.blue();
    const int span = right - left;
    // These are the per-pixel steps of each channel. A zero span skips the division and gives one
    // line in `from`. For example, red 0 to 100 over a 50-wide rect: span 50, 51 lines, step 2,
    // last line red 100.
    const double dr = span ? (to.red() - from.red()) / static_cast<double>(span) : 0;
    const double dg = span ? (to.green() - from.green()) / static_cast<double>(span) : 0;
    const double db = span ? (to.blue() - from.blue()) / static_cast<double>(span) : 0;
    painter.save();
    for (int x = left; x <= right; ++x) {
        // Each accumulated channel is truncated to an integer and masked into 0..255.
        painter.setPen(QColor(static_cast<int>(r) & 0xFF, static_cast<int>(g) & 0xFF, static_cast<int>(b) & 0xFF));
        // Each line ends at top+height, one pixel past the rectangle's bottom().
        painter.drawLine(x, rect.top(), x, rect.top() + rect.height());
        r += dr;
        g += dg;
        b += db;
    }
    painter.restore();
}

// --- CPropPageFrameDefault ---

CPropPageFrameDefault::CPropPageFrameDefault() = default;

CPropPageFrameDefault::~CPropPageFrameDefault() = default;

// This always returns true.
bool CPropPageFrameDefault::Create(QWidget* parent) {
    setParent(parent);
    setObjectName(QStringLiteral("Page Frame"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    show();
    return true;
}

void CPropPageFrameDefault::SetCaptionVisible(bool visible) {
    CPropPageFrame::SetCaptionVisible(visible);
    // The message area's top depends on the caption, so the pages are moved and the whole window
    // is repainted.
    PlacePages();
    update();
}

void CPropPageFrameDefault::SetCaptionBarHeight(int height) {
    CPropPageFrame::SetCaptionBarHeight(height);
    PlacePages();
    update();
}

void CPropPageFrameDefault::SetCaptionTextAndIcon(const QString& text, const QIcon& icon) {
    CPropPageFrame::SetCaptionTextAndIcon(text, icon);
    // PaintCaption draws this 16-pixel pixmap; a null icon clears it.
    m_IconCopy = icon.isNull() ? QPixmap() : icon.pixmap(kIconSize, kIconSize);
}

// The message area begins one pixel below the caption bar.
QRect CPropPageFrameDefault::GetMessageArea() const {
    QRect rect = ClientRect();
    if (m_CaptionVisible)
        rect.setTop(rect.top() + m_CaptionBarHeight + 1);
    return rect;
}

QRect CPropPageFrameDefault::GetCaptionArea() const {
    return CPropPageFrame::GetCaptionArea();
}

void CPropPageFrameDefault::PaintCaption(QPainter& painter, const QRect& area, const QString& text, const QIcon& icon) {
    QRect rect = area;
    // The gradient runs from a lightened inactive highlight colour on the left to the window
    // colour on the right.
    const QColor from = palette().color(QPalette::Inactive, QPalette::Highlight).lighter(170);
    const QColor to = palette().color(QPalette::Window);
    FillGradient(painter, rect, from, to);

    if (!icon.isNull() && !m_IconCopy.isNull()) {
        // The pixmap's size is in device pixels; dividing by its ratio (at least 1) gives its
        // logical size, so 32x32 at ratio 2 draws as 16x16.
        const int height = m_IconCopy.height() / std::max<qreal>(1, m_IconCopy.devicePixelRatio());
        const int width = m_IconCopy.width() / std::max<qreal>(1, m_IconCopy.devicePixelRatio());
        // The icon sits at x=3, centred vertically in the bar; the text then starts width+3 pixels
        // further right, plus the 2 added below.
        painter.drawPixmap(3, (rect.top() + rect.bottom()) / 2 - height / 2, m_IconCopy);
        rect.setLeft(rect.left() + width + 3);
    }
    rect.setLeft(rect.left() + 2);

    painter.save();
    QFont font = painter.font();
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(palette().color(QPalette::WindowText));
    // Text wider than the rest of the bar, less 2 pixels, is cut off with an ellipsis instead of
    // wrapping.
    const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, rect.width() - 2);
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    painter.restore();
}

void CPropPageFrameDefault::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // All painting goes through the virtual PaintFrame, so overridden paint methods take effect.
    PaintFrame(painter);
}

void CPropPageFrameDefault::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    PlacePages();
}

void CPropPageFrameDefault::childEvent(QChildEvent* event) {
    QWidget::childEvent(event);
    // Only added children trigger placement, so a page added later lands in the message area at
    // once.
    if (event->added())
        PlacePages();
}

void CPropPageFrameDefault::PlacePages() {
    const QRect area = GetMessageArea();
    // Only direct children that are CPropertyPage are moved; each one gets the whole message area.
    for (QObject* child : children())
        if (auto* page = qobject_cast<CPropertyPage*>(child))
            page->setGeometry(area);
}

}  // namespace TreePropSheet
