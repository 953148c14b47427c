#pragma once
// The product's web page, which the setup sheets open with the desktop's handler for web links (the same opener
// the service uses for links, platform/LinkOpener.h). User-interface thread.
#include <string>

namespace admin {

inline constexpr const char* kProductPageAddress = "https://www.tarvik-mailvane.example/";

// Opens the product's web page; true when the opener ran and succeeded.
bool OpenProductPage();

}  // namespace admin
