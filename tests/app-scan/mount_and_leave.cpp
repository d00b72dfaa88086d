// mount_and_leave FOLDER: mounts a small tmpfs at FOLDER and ends without
// unmounting it, as a row killed inside its mount's scope does. Built with
// the guard of the programs ctest runs through private-mount.sh.
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: mount_and_leave FOLDER\n");
        return 2;
    }
    if (::mount("tmpfs", argv[1], "tmpfs", 0, "size=64k") != 0) {
        std::fprintf(stderr, "mount_and_leave: cannot mount at %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    return 0;
}
