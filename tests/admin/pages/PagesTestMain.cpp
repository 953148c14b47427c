// The settings pages as a person uses them, on Qt's offscreen platform, in the language of the run.
#include <QApplication>
#include <QStyleFactory>

#include "PagesTestSupport.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Tarvik Mailvane"));
    const admintext::UiLanguage language = admintext::LanguageFromEnvironment();
    admintext::SetLanguage(language);
    if (!InstallKitTranslations(language))
        return 1;
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // TARVIK_PAGES_ONLY=<class> runs one class (the arguments then choose among its functions).
    const QString only = qEnvironmentVariable("TARVIK_PAGES_ONLY");
    const std::pair<const char*, int (*)(int, char**)> classes[] = {
        {"ServicePageTest", pagestest::RunServicePageTests},
        {"AccountPagesTest", pagestest::RunAccountPagesTests},
        {"AdvancedPageTest", pagestest::RunAdvancedPageTests},
        {"AdministratorRoadTest", pagestest::RunAdministratorRoadTests},
    };
    int status = 0;
    for (const auto& [name, run] : classes)
        if (only.isEmpty() || only == QLatin1String(name))
            status |= run(argc, argv);
    return status;
}
