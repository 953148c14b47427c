#pragma once
// The parser's error as the configuration readers write it to the log.
#include <string>

#include "platform/Xml.h"

// "XML Error: Code = 0x%x Source = Line : %ld; Char : %ld Description = %s\n"
std::string GetXMLParseErrorText(const platform::XmlParseError& error);
