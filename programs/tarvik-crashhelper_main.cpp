// tarvik-crashhelper: started by the exception reporter's crash handler to complete a crash's report and
// minidump from outside the crashed process (errorreporting/helper/HelperRun.h).
#include "errorreporting/helper/HelperRun.h"

int main() {
    return errorreporting::helper::RunHelper();
}
