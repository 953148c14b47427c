/*
 * Applies a settings page by saving the whole configuration through the application. It keeps a
 * failed save for one later query, and marks both model and page on a change.
 */
#include "admin/gui/ExtResizablePropertyPageNew.h"

#include <utility>

#include "admin/core/TarvikMvaneApp.h"
#include "admin/gui/AdminUserInterface.h"

CExtResizablePropertyPageNew::CExtResizablePropertyPageNew(CTarvikMvaneApp& app, admin::CMessageBoxes& boxes,
                                                           const QString& caption, QWidget* parent)
    : CPropertyPage(caption, parent), m_App(app), m_Boxes(boxes) {}

CExtResizablePropertyPageNew::~CExtResizablePropertyPageNew() = default;

bool CExtResizablePropertyPageNew::OnApply() {
    // The result stays in m_bSaveFailed until TakeSaveFailure reads it.
    m_bSaveFailed = !m_App.SaveConfiguration(m_Boxes);
    if (m_bSaveFailed) {
        // The file was read again instead: every page is built anew from it.
        EndSheetIfReloaded(m_App, this);
        return false;
    }
    return CPropertyPage::OnApply();
}

bool CExtResizablePropertyPageNew::TakeSaveFailure() {
    // Returns the flag and clears it, so each failure is reported once.
    return std::exchange(m_bSaveFailed, false);
}

void CExtResizablePropertyPageNew::MarkModelModified() {
    // The app's flag makes the next save write; SetModified enables Apply.
    m_App.m_Config.m_bModified = 1;
    SetModified(true);
}
