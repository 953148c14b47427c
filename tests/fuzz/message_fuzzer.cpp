// The message parser on a mail file as the drop folder holds it: read, parse, walk the text parts and write the
// tree back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "mailstore/Message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzzsupport::Folder() + "/message.eml";
    fuzzsupport::WriteBytes(path, data, size);
    CMessage message;
    if (message.Open(path.c_str()) != 0)
        return 0;
    std::string text;
    message.GetBodyText(text, false);
    message.ExtractBodyText(text, true);
    message.Serialize(text);
    return 0;
}
