/*
 * Turns a parser error into text: either the log line with its code in hex, or a shorter
 * place-and-reason form for people.
 */
#include "foundation/XmlErrorText.h"

#include "foundation/Format.h"

std::string GetXMLParseErrorText(const platform::XmlParseError& error) {
    // The code is cast to unsigned so that it matches the %x conversion.
    return Format("XML Error: Code = 0x%x Source = Line : %ld; Char : %ld Description = %s\n",
                  static_cast<unsigned>(error.code), error.line, error.column, error.message.c_str());
}

std::string DescribeXMLParseError(const platform::XmlParseError& error) {
    if (error.line <= 0)
        return error.message;
    return Format("line %ld, column %ld: %s", error.line, error.column, error.message.c_str());
}
