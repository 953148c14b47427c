#pragma once
// Where the pages of the settings sheet come from: each slot of the sheet (admin/core/TarvikMvaneApp.h,
// kSettingsPageSlots) gets its page from the factory registered for it. A slot without a factory is shown as a
// node without a page (its placeholder).
//
// Register the program's own pages in RegisterBuiltInSettingsPages (one line per page); tests register theirs
// directly. User-interface thread only.
#include <functional>

#include "admin/core/TarvikMvaneApp.h"

class CPropertyPage;

// Builds the page of a slot; the sheet owns what it returns.
using SettingsPageFactory = std::function<CPropertyPage*(CTarvikMvaneApp& app, admin::CMessageBoxes& boxes)>;

// Sets (or, with an empty function, removes) the factory of a slot.
void RegisterSettingsPage(SettingsPageSlot::Page slot, SettingsPageFactory factory);
// The factory of a slot; empty when there is none.
SettingsPageFactory FindSettingsPage(SettingsPageSlot::Page slot);
// Registers every page the program has.
void RegisterBuiltInSettingsPages();
