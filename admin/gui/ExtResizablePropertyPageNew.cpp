#include "admin/gui/ExtResizablePropertyPageNew.h"

#include "admin/core/TarvikMvaneApp.h"
#include "admin/gui/AdminUserInterface.h"

CExtResizablePropertyPageNew::CExtResizablePropertyPageNew(CTarvikMvaneApp& app, admin::CMessageBoxes& boxes,
                                                           const QString& caption, QWidget* parent)
    : CPropertyPage(caption, parent), m_App(app), m_Boxes(boxes) {}

CExtResizablePropertyPageNew::~CExtResizablePropertyPageNew() = default;

bool CExtResizablePropertyPageNew::OnApply() {
    if (!m_App.SaveConfiguration(m_Boxes)) {
        // The file was read again instead: every page is built anew from it.
        EndSheetIfReloaded(m_App, this);
        return false;
    }
    return CPropertyPage::OnApply();
}

void CExtResizablePropertyPageNew::MarkModelModified() {
    m_App.m_Config.m_bModified = 1;
    SetModified(true);
}
