/*
 * Checks that GetXMLParseErrorText turns a parse error's code, line, column and reason into one
 * newline-ended line.
 */
#include "foundation/XmlErrorText.h"

#include <gtest/gtest.h>

TEST(XmlErrorText, NamesCodeLineColumnAndReason) {
    platform::XmlDocument doc;
    ASSERT_FALSE(doc.LoadMemory("<TARVIK>\n<POP3></TARVIK>"));
    std::string text = GetXMLParseErrorText(doc.GetParseError());
    EXPECT_EQ(text.rfind("XML Error: Code = 0x4c Source = Line : 2; Char : ", 0), 0u) << text;
    EXPECT_NE(text.find(" Description = Opening and ending tag mismatch"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    // The code is printed in lowercase hexadecimal, so 255 appears as 0xff.
    EXPECT_EQ(GetXMLParseErrorText({255, 7, 12, "why"}),
              "XML Error: Code = 0xff Source = Line : 7; Char : 12 Description = why\n");
}
