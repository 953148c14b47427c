#pragma once
// The one way the administration program asks or tells the user something in a message box. The program gives
// a Qt implementation; tests give one that records the texts and answers at once, so no modal dialog ever waits.
//
// Runs on the user-interface thread only. The implementation is owned by whoever builds the program's objects
// and must outlive every object that holds it.
#include <string>

namespace admin {

enum class MessageIcon { Information, Warning, Error, Question };
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel };
// The answers by their Windows numbers.
enum class MessageAnswer : int { Ok = 1, Cancel = 2, Yes = 6, No = 7 };

class CMessageBoxes {
  public:
    virtual ~CMessageBoxes() = default;
    // Shows `text` and waits for the answer. The box carries the program's title.
    virtual MessageAnswer Show(const std::string& text, MessageIcon icon,
                               MessageButtons buttons = MessageButtons::Ok) = 0;
    // Says `text` while the program waits for something that may take seconds (another program's lock), until
    // EndWaiting; there is nothing to answer and the caller goes on at once. The base says nothing.
    virtual void ShowWaiting(const std::string& text) { (void)text; }
    virtual void EndWaiting() {}
};

}  // namespace admin
