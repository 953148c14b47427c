// MailvaneAdmin: the administration program. One start-up, one modal settings sheet, one shutdown.
#include <QApplication>

#include "admin/core/TarvikMvaneApp.h"
#include "admin/gui/AdminUserInterface.h"
#include "admin/gui/SettingsPages.h"
#include "platform/MachineRoot.h"

int main(int argc, char** argv) {
    // The service this program starts runs from "/", where a relative machine root names another place.
    platform::AnchorMachineRoot();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("MailvaneAdmin"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tarvik Mailvane"));
    RegisterBuiltInSettingsPages();

    CAdminQtInterface ui;
    CTarvikMvaneApp app;
    app.InitInstance(ui);
    return app.ExitInstance();
}
