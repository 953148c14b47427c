/*
 * Keeps one page factory per settings-sheet slot in a map local to this file. RegisterSettingsPage
 * fills or empties a slot, FindSettingsPage reads it, and RegisterBuiltInSettingsPages puts the
 * program's five pages in their slots.
 */
#include "admin/gui/SettingsPages.h"

#include <map>

#include "admin/gui/PropPageSupport.h"
#include "admin/gui/ProppageSettings.h"
#include "admin/gui/SetupdlgAccounts.h"
#include "admin/gui/SetupdlgReceive.h"
#include "admin/gui/UpdaterDlg.h"

namespace {

// A function-local static is built on its first call, so registering works whatever order other
// files' static initialisers run in.
std::map<SettingsPageSlot::Page, SettingsPageFactory>& Factories() {
    static std::map<SettingsPageSlot::Page, SettingsPageFactory> factories;
    return factories;
}

}  // namespace

// Registering a slot again replaces its factory; an empty function erases the slot, and
// FindSettingsPage then returns an empty factory.
void RegisterSettingsPage(SettingsPageSlot::Page slot, SettingsPageFactory factory) {
    if (factory)
        Factories()[slot] = std::move(factory);
    else
        Factories().erase(slot);
}

// Returns a copy of the stored function, so a later registration for the slot does not change what
// the caller holds.
SettingsPageFactory FindSettingsPage(SettingsPageSlot::Page slot) {
    auto it = Factories().find(slot);
    return it == Factories().end() ? SettingsPageFactory() : it->second;
}

// Each line replaces whatever factory its slot had, so calling this after a test's registration
// undoes that registration.
void RegisterBuiltInSettingsPages() {
    // The program's own pages; a test may put another page in a slot with RegisterSettingsPage.
    RegisterSettingsPage(SettingsPageSlot::Page::Service, [](CTarvikMvaneApp& app, admin::CMessageBoxes& boxes) {
        return new CProppageSettings(app, boxes);
    });
    RegisterSettingsPage(SettingsPageSlot::Page::Accounts, [](CTarvikMvaneApp& app, admin::CMessageBoxes& boxes) {
        return new CSetupdlgAccountsContainer(app, boxes);
    });
    RegisterSettingsPage(SettingsPageSlot::Page::Advanced, [](CTarvikMvaneApp& app, admin::CMessageBoxes& boxes) {
        return new CSetupdlgReceive(app, boxes);
    });
    RegisterSettingsPage(SettingsPageSlot::Page::Support, [](CTarvikMvaneApp& app, admin::CMessageBoxes& boxes) {
        return new CPropPageSupport(app, boxes);
    });
    RegisterSettingsPage(SettingsPageSlot::Page::Update,
                         [](CTarvikMvaneApp& app, admin::CMessageBoxes& boxes) { return new CUpdaterDlg(app, boxes); });
}
