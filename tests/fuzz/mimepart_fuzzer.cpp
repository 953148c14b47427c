// The MIME part parser on text in memory, and the message built from a text: header lookups, dates and the part
// tree below the root.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mailstore/HeaderText.h"
#include "mailstore/Message.h"
#include "mailstore/MimePart.h"

namespace {

void Walk(const CMimePart& part) {
    MimeDateTime date{};
    part.GetDate(&date);
    part.GetHeaderValue("Content-Type");
    part.GetHeaderValueByKind(MIME_HEADER_X_RECEIVER);
    for (const auto& child : part.GetChildren())
        Walk(*child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    CMimePart part;
    if (part.Parse(text))
        Walk(part);

    CMessage message;
    if (message.OpenFromText(text.c_str()) == 1 && message.GetRootPart())
        Walk(*message.GetRootPart());
    std::string out;
    message.Serialize(out);
    return 0;
}
