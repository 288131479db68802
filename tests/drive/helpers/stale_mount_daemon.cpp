// Mounts the FUSE drive over the folder given as its argument, says "mounted" on its standard
// output and waits to be killed: a killed daemon leaves its mount point stale, as a crash of the
// program does.
#include <unistd.h>

#include <cstdio>

#include "platform/cloud_files/fuse_backend.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    namespace cf = quorvy::cloud_files;
    auto backend = cf::make_fuse_cloud_files();
    cf::SyncRootRegistration registration;
    registration.root = argv[1];
    registration.id = "stale";
    if (!backend->register_sync_root(registration, cf::RegisterMode::Update)) return 3;
    if (!backend->connect_sync_root(argv[1], {})) return 4;
    std::puts("mounted");
    std::fflush(stdout);
    for (;;) ::pause();
}
