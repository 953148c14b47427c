// tarvik-handover USER: carries the service's places between root and a user of its own
// (admin/core/HandOverRoad.h).
#include <cstdio>
#include <cstring>
#include <string>

#include "admin/core/HandOverRoad.h"

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '-') {
        std::fputs("usage: tarvik-handover USER   (root takes back what a user of its own held)\n", stderr);
        return 1;
    }
    const handoverroad::Outcome outcome = handoverroad::HandOverTo(argv[1]);
    for (const std::string& line : outcome.lines)
        std::fprintf(stderr, "tarvik-handover: %s\n", line.c_str());
    return outcome.status;
}
