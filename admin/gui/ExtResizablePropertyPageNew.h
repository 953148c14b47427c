#pragma once
// CExtResizablePropertyPageNew: the base of the settings pages that edit the configuration. Applying any of them
// saves the whole configuration file: a page copies its controls into the model, marks it modified and ends
// its OnApply with this base's, which saves (the model writes only when it is marked).
//
// User-interface thread only. The page works on the application object's model; the application outlives it.
#include "admin/gui/PropertyPage.h"

class CTarvikMvaneApp;
namespace admin {
class CMessageBoxes;
}

class CExtResizablePropertyPageNew : public CPropertyPage {
    Q_OBJECT

  public:
    CExtResizablePropertyPageNew(CTarvikMvaneApp& app, admin::CMessageBoxes& boxes, const QString& caption,
                                 QWidget* parent = nullptr);
    ~CExtResizablePropertyPageNew() override;

    // Saves the configuration; a save that fails is said, and the sheet stays open (false). A save that read the
    // configuration again instead (another program had changed it) has the sheet shown anew.
    bool OnApply() override;
    // Whether the last OnApply failed in the save (once).
    bool TakeSaveFailure() override;
    // Each page supplies its own data exchange; the base has none.
    virtual void DoDataExchange() {}
    // A change on the page: the model is marked for the next save and the page for Apply.
    void MarkModelModified();

  protected:
    CTarvikMvaneApp& App() const { return m_App; }
    admin::CMessageBoxes& Boxes() const { return m_Boxes; }

  private:
    CTarvikMvaneApp& m_App;
    admin::CMessageBoxes& m_Boxes;
    bool m_bSaveFailed = false;
};
