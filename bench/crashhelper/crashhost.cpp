// The crashing process of the crash-helper benchmark: loads the exception reporter by path, starts THREADS threads
// that wait, and crashes on the main thread by writing through a null pointer.
//
//   crashhost LIBRARY FOLDER THREADS
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "errorreporting/ErrorReportingApi.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s LIBRARY FOLDER THREADS\n", argv[0]);
        return 2;
    }
    struct rlimit noCore {};
    setrlimit(RLIMIT_CORE, &noCore);
    void* library = dlopen(argv[1], RTLD_NOW);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    auto setDirectory = reinterpret_cast<errorreporting::SetDirectoryFunction>(dlsym(library, "SetEXCPTHDLRDirectory"));
    if (!setDirectory || !setDirectory(argv[2]))
        return 2;
    const int count = atoi(argv[3]);
    std::atomic<int> waiting{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&] {
            ++waiting;
            while (!done.load())
                usleep(10000);
        });
    }
    while (waiting.load() < count)
        usleep(1000);
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    done.store(true);
    for (std::thread& thread : threads)
        thread.join();
    return 3;
}
