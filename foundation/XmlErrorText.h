#pragma once
// The parser's error as the configuration readers write it to the log.
#include <string>

#include "platform/Xml.h"

// "XML Error: Code = 0x%x Source = Line : %ld; Char : %ld Description = %s\n"
std::string GetXMLParseErrorText(const platform::XmlParseError& error);
// The same for a person: "line %ld, column %ld: <reason>", or the reason alone when the parser named no place.
std::string DescribeXMLParseError(const platform::XmlParseError& error);
