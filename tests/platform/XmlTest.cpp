/*
 * Tests the XML wrapper built on libxml2. Reading selects nodes by slash paths from the root
 * element in document order, and attribute lookup tells an absent attribute from an empty one. A
 * failed parse reports its code, line and column and writes nothing to stderr, and outside
 * entities and expansion bombs are refused. The writer refuses names and text a reader could not
 * read back, and a saved file gets mode 0600 with no stray file beside it. Errors are kept per
 * document and per thread.
 */
#include "platform/Xml.h"

#include <fcntl.h>
#include <libxml/xmlerror.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "TestSupport.h"

using platform::XmlDocument;
using platform::XmlNode;

namespace {

// The duplicates are on purpose and drive the document-order checks below: two AutoUpdate
// elements, an empty POP3 before the one holding Outbound, two accounts elements, and an unrelated
// child between two mailboxes. StoreFolder mixes a predefined entity, a numeric character
// reference and raw UTF-8.
const char kConfig[] =
    "<TARVIK><AdminVersion>1.1.2.611</AdminVersion>"
    "<AutoUpdate UpdateCheck=\"true\"/><AutoUpdate UpdateCheck=\"false\"/>"
    "<POP3/><POP3><Outbound ServerIP=\"10.0.0.1\" ServerPort=\"\" "
    "StoreFolder=\"/srv/a&amp;b &#x4E2D;/J\xC3\xBCrgen\"/></POP3>"
    "<accounts><mailbox destination=\"a@x.de\"/><other/><mailbox destination=\"b@x.de\"/></accounts>"
    "<accounts><mailbox destination=\"c@x.de\"/></accounts></TARVIK>";

// A missing destination shows as "?", so it changes the compared list instead of shortening it.
std::vector<std::string> Destinations(const std::vector<XmlNode>& nodes) {
    std::vector<std::string> result;
    for (const XmlNode& node : nodes)
        result.push_back(node.Attribute("destination").value_or("?"));
    return result;
}

}  // namespace

TEST(Xml, PathsAttributesAndDocumentOrder) {
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadMemory(kConfig)) << doc.GetParseError().message;
    EXPECT_EQ(doc.Root().Name(), "TARVIK");
    // A path begins with the root element's name, and each further step names a child element.
    EXPECT_EQ(doc.SelectSingleNode("TARVIK/AdminVersion").Text(), "1.1.2.611");
    // The first match in document order: the second AutoUpdate is ignored, and the Outbound under the second POP3
    // is found although the first POP3 is empty.
    EXPECT_EQ(doc.SelectSingleNode("TARVIK/AutoUpdate").Attribute("UpdateCheck"), "true");
    XmlNode outbound = doc.SelectSingleNode("TARVIK/POP3/Outbound");
    ASSERT_TRUE(outbound);
    EXPECT_EQ(outbound.Attribute("ServerIP"), "10.0.0.1");
    // Present but empty is not absent.
    EXPECT_EQ(outbound.Attribute("ServerPort"), "");
    EXPECT_EQ(outbound.Attribute("UseSSL"), std::nullopt);
    // References resolved, non-ASCII read back as UTF-8.
    EXPECT_EQ(outbound.Attribute("StoreFolder"), "/srv/a&b \xE4\xB8\xAD/J\xC3\xBCrgen");

    // From the document the path crosses both accounts elements and yields all three mailboxes in
    // document order. From the first accounts node only its own two are found.
    EXPECT_EQ(Destinations(doc.SelectNodes("TARVIK/accounts/mailbox")),
              (std::vector<std::string>{"a@x.de", "b@x.de", "c@x.de"}));
    XmlNode accounts = doc.SelectSingleNode("TARVIK/accounts");
    EXPECT_EQ(Destinations(accounts.SelectNodes("mailbox")), (std::vector<std::string>{"a@x.de", "b@x.de"}));
    // The three children are mailbox, other and mailbox, so "other" sits at index 1.
    ASSERT_EQ(accounts.Children().size(), 3u);
    EXPECT_EQ(accounts.Children()[1].Name(), "other");
    // A "*" step matches any element name, so the mailboxes under both accounts elements are
    // found.
    EXPECT_EQ(doc.SelectNodes("TARVIK/*/mailbox").size(), 3u);

    // Each path finds nothing: an absent element, a wrong root name, a path not starting at the
    // root, the empty path, an empty step and a trailing slash.
    for (const char* missing :
         {"TARVIK/Log/LogLevel", "Other/POP3/Outbound", "POP3/Outbound", "", "TARVIK//POP3", "TARVIK/POP3/Outbound/"}) {
        EXPECT_FALSE(doc.SelectSingleNode(missing)) << missing;
        EXPECT_TRUE(doc.SelectNodes(missing).empty()) << missing;
    }
    // A failed select gives an empty node that can still be asked: it has empty text, no
    // attributes, and selects from it find nothing.
    XmlNode none = doc.SelectSingleNode("TARVIK/Log");
    EXPECT_EQ(none.Text(), "");
    EXPECT_EQ(none.Attribute("x"), std::nullopt);
    EXPECT_FALSE(none.SelectSingleNode("LogLevel"));
}

TEST(Xml, MalformedFileGivesCodeLineAndColumnAndPrintsNothing) {
    testsupport::TempRoot root;
    std::string path = root / "bad.config";
    testsupport::WriteFile(path, "<TARVIK>\n <POP3 x=\"1\">\n  <Outbound></TARVIK>");

    // Nothing may reach stderr: the service has no console and the readers log the error themselves.
    std::string errPath = root / "stderr.txt";
    // Descriptor 2 is pointed at a file only while the document loads, then restored from the
    // saved copy, so anything libxml2 would print is caught.
    int saved = ::dup(2);
    int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(errFd, 2);
    XmlDocument doc;
    bool loaded = doc.LoadFile(path);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(errFd);

    EXPECT_FALSE(loaded);
    EXPECT_FALSE(doc.IsLoaded());
    EXPECT_EQ(testsupport::ReadFile(errPath), "");
    const platform::XmlParseError& error = doc.GetParseError();
    EXPECT_EQ(error.code, XML_ERR_TAG_NAME_MISMATCH);
    EXPECT_EQ(error.line, 3);
    EXPECT_GT(error.column, 0);
    EXPECT_NE(error.message.find("mismatch"), std::string::npos) << error.message;
    // The message ends without a line break, so a reader can put it into a log line as it is.
    EXPECT_NE(error.message.back(), '\n');

    // A missing file and an empty buffer each give their own libxml2 code.
    EXPECT_FALSE(doc.LoadFile(root / "absent.config"));
    EXPECT_EQ(doc.GetParseError().code, XML_IO_LOAD_ERROR);
    EXPECT_FALSE(doc.LoadMemory(""));
    EXPECT_EQ(doc.GetParseError().code, XML_ERR_DOCUMENT_EMPTY);
}

TEST(Xml, ExternalEntitiesAndDtdsAreNotLoaded) {
    testsupport::TempRoot root;
    testsupport::WriteFile(root / "secret.txt", "SECRET-CONTENT");
    // The entity points at a file that really exists, so a resolved reference would bring in its
    // text.
    std::string secret = "file://" + root.Path() + "/secret.txt";
    std::string path = root / "xxe.config";
    testsupport::WriteFile(path,
                           "<?xml version=\"1.0\"?>\n<!DOCTYPE TARVIK SYSTEM \"file:///etc/passwd\" [\n"
                           "<!ENTITY ext SYSTEM \"" +
                               secret +
                               "\">\n<!ENTITY pw SYSTEM \"file:///etc/passwd\">\n]>\n"
                               "<TARVIK><AdminVersion>v&ext;&pw;&amp;</AdminVersion></TARVIK>");
    // The document loads; the references to outside files stay unresolved.
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(path)) << doc.GetParseError().message;
    std::string text = doc.Root().Text();
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("root:"), std::string::npos) << text;
    // The unresolved references add nothing, while the predefined &amp; still becomes "&".
    EXPECT_EQ(doc.SelectSingleNode("TARVIK/AdminVersion").Text(), "v&");

    // Entity expansion bombs are refused by the parser instead of filling memory.
    std::string bomb = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
    // Each of the entities b to k holds ten references to the one before, so &k; would expand to
    // ten to the tenth copies of a's text.
    for (char c = 'b'; c <= 'k'; ++c) {
        bomb += std::string("<!ENTITY ") + c + " \"";
        for (int i = 0; i < 10; ++i)
            bomb += std::string("&") + static_cast<char>(c - 1) + ";";
        bomb += "\">";
    }
    bomb += "]><r>&k;</r>";
    EXPECT_FALSE(doc.LoadMemory(bomb));
}

TEST(Xml, WriterEscapesAndSavesPrivatelyThroughRename) {
    testsupport::TempRoot root;
    std::string path = root / "TarvikMailvane.config";
    testsupport::WriteFile(path, "old");
    // The value holds every character an attribute must escape, plus a two-byte UTF-8 letter.
    const std::string awkward = "C:/a&b \"q\" <x> 'y' J\xC3\xBCrgen";
    {
        XmlDocument doc;
        XmlNode top = doc.CreateRoot("TARVIK");
        ASSERT_TRUE(top);
        EXPECT_TRUE(top.AddElement("AdminVersion", "1.0.0.611"));
        XmlNode outbound = top.AddElement("POP3").AddElement("Outbound");
        EXPECT_TRUE(outbound.SetAttribute("StoreFolder", awkward));
        EXPECT_TRUE(top.AddElement("accounts"));
        XmlNode text = top.AddElement("Note", "first");
        // SetText takes its text literally, so "&amp;" is read back later as those five
        // characters, not as "&".
        EXPECT_TRUE(text.SetText("a&amp;<b>"));
        // A name with a space is not an XML name, and the empty node returned tests false.
        EXPECT_FALSE(top.AddElement("bad name"));
        EXPECT_FALSE(outbound.SetAttribute("v", "\xC3("));  // not UTF-8

        int error = -1;
        // The error out-parameter is 0 on success and an errno value on failure; a missing folder
        // gives ENOENT.
        ASSERT_TRUE(doc.SaveFile(path, &error));
        EXPECT_EQ(error, 0);
        EXPECT_FALSE(doc.SaveFile(root / "no/such/folder/x.config", &error));
        EXPECT_EQ(error, ENOENT);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // After the save, only the saved file lies in root.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.Path()), {}), 1);  // no temporary left

    std::string saved = testsupport::ReadFile(path);
    // rfind with start 0 only matches at the beginning, so this checks that the file starts with
    // the declaration and then the root on the next line.
    EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TARVIK>", 0), 0u) << saved;

    // Without the declaration the file is the root element alone, one line without a line break.
    {
        XmlDocument doc;
        XmlNode top = doc.CreateRoot("TARVIK");
        top.AddElement("accounts").AddElement("mailbox").SetAttribute("datadir", awkward);
        const std::string bare = root / "bare.config";
        ASSERT_TRUE(doc.SaveFile(bare, nullptr, XmlDocument::Declaration::Omitted));
        // Inside the double-quoted attribute, &, ", < and > are escaped, while the apostrophe
        // stays as it is.
        EXPECT_EQ(testsupport::ReadFile(bare),
                  "<TARVIK><accounts><mailbox datadir=\"C:/a&amp;b &quot;q&quot; &lt;x&gt; 'y' J\xC3\xBCrgen\"/>"
                  "</accounts></TARVIK>");
        std::filesystem::remove(bare);
    }

    XmlDocument back;
    ASSERT_TRUE(back.LoadFile(path)) << back.GetParseError().message;
    EXPECT_EQ(back.SelectSingleNode("TARVIK/POP3/Outbound").Attribute("StoreFolder"), awkward);
    EXPECT_EQ(back.SelectSingleNode("TARVIK/AdminVersion").Text(), "1.0.0.611");
    EXPECT_EQ(back.SelectSingleNode("TARVIK/Note").Text(), "a&amp;<b>");
    EXPECT_TRUE(back.SelectSingleNode("TARVIK/accounts"));
}

// IsXmlText, SetAttribute and AddElement must agree on every case: text one refuses, the others
// refuse too.
TEST(Xml, TheWriterTakesOnlyTextAReaderCanReadBack) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"plain", true},
        {"tab\tline\nreturn\r", true},                          // the three control characters XML allows
        {"J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x93\xA7", true},  // two, three and four bytes
        {"\xEF\xBF\xBD", true},                                 // U+FFFD
        {"folder\x01name", false},                              // a control character Linux allows in a name
        {"\x1B[0m", false},
        {"\x7F", true},               // DEL is a character XML allows
        {"\xEF\xBF\xBE", false},      // U+FFFE
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xC0\xAF", false},          // an overlong '/'
        {"\xC3(", false},             // not UTF-8
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"cut \xE2\x82", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::IsXmlText(c.text), c.ok) << c.text;
        XmlDocument doc;
        XmlNode top = doc.CreateRoot("TARVIK");
        EXPECT_EQ(top.SetAttribute("v", c.text), c.ok) << c.text;
        EXPECT_EQ(static_cast<bool>(top.AddElement("e", c.text)), c.ok) << c.text;
        if (!c.ok)
            continue;
        // What was taken is read back as it was.
        XmlDocument back;
        // Each accepted text is saved to memory and parsed again, and the attribute must come back
        // byte for byte.
        ASSERT_TRUE(back.LoadMemory(doc.SaveToText())) << c.text;
        EXPECT_EQ(back.Root().Attribute("v").value_or("-"), c.text);
    }
    // The length 9 keeps the NUL in the string, since the char* constructor would stop at it.
    EXPECT_FALSE(platform::IsXmlText(std::string("zero\0byte", 9)));
}

// Thread t parses t line breaks before an unclosed <b>, so its mismatch lies on line t+1. Each
// round also parses a good document, so an error that stuck from an earlier parse or came from
// another thread would give a wrong line.
TEST(Xml, ThreadsKeepTheirOwnErrors) {
    std::vector<std::thread> threads;
    std::vector<long> lines(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &lines] {
            std::string text = "<a>" + std::string(static_cast<size_t>(t), '\n') + "<b></a>";
            for (int i = 0; i < 50; ++i) {
                XmlDocument doc;
                EXPECT_FALSE(doc.LoadMemory(text));
                lines[static_cast<size_t>(t)] = doc.GetParseError().line;
                XmlDocument good;
                EXPECT_TRUE(good.LoadMemory("<a><b x='1'/></a>"));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(lines[static_cast<size_t>(t)], t + 1);
}
