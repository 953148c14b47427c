// tarvik-svchost --service NAME [--ready-fd N] [-- ARG...]: the supervisor of one running service, launched by
// the service manager's StartService.
#include "osservices/ServiceHost.h"

int main(int argc, char** argv) {
    return platform::ServiceHostMain(argc, argv);
}
