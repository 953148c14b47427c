#pragma once
// The page frame of the tree property sheet: it sits where a tabbed sheet has its tabs, draws a caption bar (a
// gradient, the selected node's icon and text) above the page, and a placeholder message where no page is shown.
// CPropPageFrame is the interface the sheet talks to; CPropPageFrameDefault is the window that draws it.
//
// The sheet creates the frame and owns it; the pages it shows are the frame window's children and are laid into
// its message area. User-interface thread only.
#include <QIcon>
#include <QRect>
#include <QString>
#include <QWidget>

class QPainter;

namespace TreePropSheet {

class CPropPageFrame {
  public:
    // Qt::AlignmentFlag and Qt::TextFlag bits; single-line, centred both ways, '&' drawn as it is.
    static constexpr int kDefaultMessageFormat = Qt::AlignCenter | Qt::TextSingleLine;

    virtual ~CPropPageFrame();

    // Creates the frame window as a child of `parent`.
    virtual bool Create(QWidget* parent) = 0;
    virtual QWidget* GetFrameWindow() = 0;

    virtual void SetCaptionVisible(bool visible);
    virtual void SetCaptionBarHeight(int height);
    // The frame keeps its own copy of the icon, so the caller's may go right after the call.
    virtual void SetCaptionTextAndIcon(const QString& text, const QIcon& icon);
    virtual void SetMessageText(const QString& text);
    virtual void SetMessageFormat(int flags);
    virtual void PaintFrame(QPainter& painter);
    virtual QRect GetMessageArea() const;
    virtual void PaintMessage(QPainter& painter, const QRect& rect, const QString& text, int flags);
    virtual QRect GetCaptionArea() const;
    virtual void PaintCaption(QPainter& painter, const QRect& rect, const QString& text, const QIcon& icon);

    bool IsCaptionVisible() const { return m_CaptionVisible; }
    int GetCaptionBarHeight() const { return m_CaptionBarHeight; }
    QString GetCaptionText() const { return m_CaptionText; }
    QIcon GetCaptionIcon() const { return m_CaptionIcon; }
    QString GetMessageText() const { return m_MessageText; }
    int GetMessageFormat() const { return m_MessageFormat; }

    // Repaints a part of the frame window, when it exists.
    void InvalidateArea(const QRect& rect);

  protected:
    // The frame window's client rectangle (empty without a window).
    QRect ClientRect() const;

    bool m_CaptionVisible = false;
    int m_CaptionBarHeight = 0;
    QString m_CaptionText;
    QIcon m_CaptionIcon;
    QString m_MessageText;
    int m_MessageFormat = kDefaultMessageFormat;
};

// Fills `rect` with vertical lines whose colour runs from `from` at the left edge to `to` at the right edge; a
// rectangle of no width gets one line in `from`, one with its right edge left of its left edge nothing.
void FillGradient(QPainter& painter, const QRect& rect, const QColor& from, const QColor& to);

class CPropPageFrameDefault : public QWidget, public CPropPageFrame {
  public:
    CPropPageFrameDefault();
    ~CPropPageFrameDefault() override;

    bool Create(QWidget* parent) override;
    QWidget* GetFrameWindow() override { return this; }
    void SetCaptionVisible(bool visible) override;
    void SetCaptionBarHeight(int height) override;
    void SetCaptionTextAndIcon(const QString& text, const QIcon& icon) override;
    QRect GetMessageArea() const override;
    QRect GetCaptionArea() const override;
    void PaintCaption(QPainter& painter, const QRect& rect, const QString& text, const QIcon& icon) override;

    // The size of the caption icon.
    static constexpr int kIconSize = 16;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void childEvent(QChildEvent* event) override;

  private:
    // Lays the page windows into the message area.
    void PlacePages();

    QPixmap m_IconCopy;
};

}  // namespace TreePropSheet
