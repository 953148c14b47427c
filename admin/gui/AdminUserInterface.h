#pragma once
// The administration program's Qt user interface: message boxes, the kit's own texts and look, and the settings
// sheet built from the page slots. The application object (admin/core) drives it through CAdminUserInterface.
//
// User-interface thread only; lives as long as the application object that uses it.
#include <QDialog>
#include <QIcon>
#include <memory>

#include "admin/core/TarvikMvaneApp.h"
#include "admin/gui/TreePropSheet.h"

// Message boxes over the window that is in front, titled with the program's name. A wait is said by a dialog without
// buttons and the wait cursor, painted before the caller blocks; the object owns that dialog until EndWaiting.
class CQtMessageBoxes : public admin::CMessageBoxes {
  public:
    CQtMessageBoxes();
    ~CQtMessageBoxes() override;
    admin::MessageAnswer Show(const std::string& text, admin::MessageIcon icon,
                              admin::MessageButtons buttons = admin::MessageButtons::Ok) override;
    void ShowWaiting(const std::string& text) override;
    void EndWaiting() override;

  private:
    std::unique_ptr<QDialog> m_Waiting;
};

// The result of a settings sheet that is to be shown anew: a save read the configuration again, and the pages are
// built afresh from the model, on the page that was shown.
inline constexpr int kSheetShownAnew = 2;

// After a save for the sheet of `widget` (the sheet or one of its pages) that did not succeed: when the save read
// the configuration again (CTarvikMvaneApp::TakeSheetReload), the sheet ends with kSheetShownAnew once the Apply or
// Finish that saved is over, and no page of it stores what it shows meanwhile.
void EndSheetIfReloaded(CTarvikMvaneApp& app, QWidget* widget);

class CAdminQtInterface : public CAdminUserInterface {
  public:
    admin::CMessageBoxes& MessageBoxes() override { return m_Boxes; }
    void SetLanguage(admintext::UiLanguage language) override;
    // Runs the sheet modally; a sheet that ends with kSheetShownAnew is built and run again.
    SheetResult RunSettingsSheet(CTarvikMvaneApp& app) override;

    // The settings sheet with its pages (or the placeholders of the slots without one), configured and ready to
    // run; its Finish commits through the application and the given boxes.
    static std::unique_ptr<TreePropSheet::CTreePropSheet> BuildSettingsSheet(CTarvikMvaneApp& app,
                                                                             admin::CMessageBoxes& boxes);

  private:
    CQtMessageBoxes m_Boxes;
};

// The icon of an icon number of the original program, drawn from the kit's standard icons; null for an unknown one.
QIcon LoadResourceIcon(int id);

// Loads the kit's own texts (its dialogs and buttons) in the language, from the system's Qt translations. False
// when the language needs a translation that cannot be loaded; English needs none.
bool InstallKitTranslations(admintext::UiLanguage language);
