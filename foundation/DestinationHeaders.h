#pragma once
// Destination header rules: which header fields of a dropped mail name its recipients. The service's list lives
// in CServerConfig; the administration program keeps its own list of the same records.
#include <string>

struct CustomPreparsed {
    int Active = 0;    // 1: addresses in fields of this name are destinations; 0: known, but not used
    std::string Name;  // header field name, compared without regard to case
    int BuiltIn = 1;   // 1 for every built-in rule; the service never reads it
};

// Whether `name` is one of the built-in recipient header names (any case). The administration program marks its
// own entries with it.
bool IsDestinationHeaderName(const std::string& name);
