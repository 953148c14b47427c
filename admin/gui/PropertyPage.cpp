#include "admin/gui/PropertyPage.h"

namespace {
// The page area of the settings sheet when no page asks for more.
constexpr int kTemplateWidth = 520;
constexpr int kTemplateHeight = 380;
}  // namespace

CPropertyPage::CPropertyPage(const QString& caption, QWidget* parent) : QWidget(parent), m_Caption(caption) {
    // A page covers what the frame draws beneath it (its placeholder), as a dialog does.
    setAutoFillBackground(true);
    hide();
}

CPropertyPage::~CPropertyPage() = default;

QSize CPropertyPage::TemplateSize() const {
    return QSize(kTemplateWidth, kTemplateHeight);
}

bool CPropertyPage::Create() {
    if (m_Created)
        return true;
    m_Created = true;
    if (!OnInitDialog()) {
        m_Created = false;
        return false;
    }
    return true;
}

bool CPropertyPage::OnInitDialog() {
    return true;
}

bool CPropertyPage::OnSetActive() {
    return true;
}

bool CPropertyPage::OnKillActive() {
    return true;
}

bool CPropertyPage::CanApply() {
    return true;
}

bool CPropertyPage::TakeSaveFailure() {
    return false;
}

bool CPropertyPage::OnApply() {
    SetModified(false);
    return true;
}

void CPropertyPage::OnCancel() {}

void CPropertyPage::SetModified(bool modified) {
    if (m_Modified == modified)
        return;
    m_Modified = modified;
    emit modifiedChanged(modified);
}
