/*
 * Hands the product's page address to the desktop's link opener.
 */
#include "admin/core/ProductPage.h"

#include "platform/LinkOpener.h"

namespace admin {

bool OpenProductPage() {
    return platform::OpenWithDesktop(kProductPageAddress);
}

}  // namespace admin
