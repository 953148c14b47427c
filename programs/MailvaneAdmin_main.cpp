// MailvaneAdmin: the administration program. One start-up, one modal settings sheet, one shutdown.
#include <QApplication>

#include "admin/core/TarvikMvaneApp.h"
#include "admin/gui/AdminUserInterface.h"
#include "admin/gui/SettingsPages.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("MailvaneAdmin"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tarvik Mailvane"));
    RegisterBuiltInSettingsPages();

    CAdminQtInterface ui;
    CTarvikMvaneApp app;
    app.InitInstance(ui);
    return app.ExitInstance();
}
