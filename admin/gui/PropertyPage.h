#pragma once
// CPropertyPage: one page of a property sheet. The page object exists from the moment it is added; its controls
// are built only when the sheet first shows it (OnInitDialog), so a page the user never opens costs nothing and
// is never applied.
//
// The sheet that a page is added to owns it (as the page's Qt parent). User-interface thread only.
#include <QIcon>
#include <QSize>
#include <QString>
#include <QWidget>

namespace TreePropSheet {
class CTreePropSheet;
}

class CPropertyPage : public QWidget {
    Q_OBJECT

  public:
    // `caption` is the page's place in the sheet's tree ("Settings::Accounts").
    explicit CPropertyPage(const QString& caption, QWidget* parent = nullptr);
    ~CPropertyPage() override;

    QString Caption() const { return m_Caption; }
    void SetCaption(const QString& caption) { m_Caption = caption; }
    QIcon Icon() const { return m_Icon; }
    bool HasIcon() const { return !m_Icon.isNull(); }
    void SetIcon(const QIcon& icon) { m_Icon = icon; }

    // The room the page needs, known before its controls exist; the sheet's page area fits the largest.
    virtual QSize TemplateSize() const;

    // Whether the controls have been built (the page was shown once).
    bool IsCreated() const { return m_Created; }
    // Builds the controls once; the sheet calls it before the page is first shown.
    bool Create();

    // --- what the sheet asks of a page ---
    // Builds the controls. The base builds nothing.
    virtual bool OnInitDialog();
    // The page becomes the shown one.
    virtual bool OnSetActive();
    // The page is about to be left; false keeps it (its input is not valid).
    virtual bool OnKillActive();
    // Apply or Finish, before any page applies: false when the page's input cannot be taken (the page has said why),
    // and then no page applies. Called only for created pages.
    virtual bool CanApply();
    // Apply or Finish: take the page's state; false keeps the sheet open. Called only for created pages.
    virtual bool OnApply();
    // After an OnApply that failed: true (once) when it failed in what every page shares, the configuration's save,
    // which it has said; there is nothing on the page to show, so the sheet stays on the page the user is on.
    virtual bool TakeSaveFailure();
    // The sheet is cancelled.
    virtual void OnCancel();

    // Marks the page changed, which enables the sheet's Apply button.
    void SetModified(bool modified = true);
    bool IsModified() const { return m_Modified; }

  signals:
    void modifiedChanged(bool modified);

  private:
    QString m_Caption;
    QIcon m_Icon;
    bool m_Created = false;
    bool m_Modified = false;
};
