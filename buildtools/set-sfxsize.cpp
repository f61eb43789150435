// set-sfxsize.cpp - the post-link step of the stub: writes the stub's file
// size into SfxSize (see pack/stub_image.h and cabinet/sfxsize.h).
//
//   set-sfxsize <linked.exe> <stub.exe>
//
// Writes <stub.exe> only when every check passed, and removes a stale one
// otherwise, so a failed check fails the build every time rather than once.
#include <cstdio>
#include <vector>

#include <sys/stat.h>

#include "../cabinet/sfxsize.h"
#include "../pack/stub_image.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: set-sfxsize <linked.exe> <stub.exe>\n");
        return 2;
    }
    std::remove(argv[2]);

    std::vector<uint8_t> file;
    std::FILE *in = std::fopen(argv[1], "rb");
    if (!in) {
        std::fprintf(stderr, "set-sfxsize: cannot open %s\n", argv[1]);
        return 1;
    }
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) file.insert(file.end(), chunk, chunk + got);
    std::fclose(in);

    std::string error;
    if (!pe::set_sfxsize(file, PELLOR_SFXSIZE_TAG, PELLOR_SFXSIZE_TAG_LENGTH,
                         PELLOR_SFXSIZE_PLACEHOLDER, error)) {
        std::fprintf(stderr, "set-sfxsize: %s: %s\n", argv[1], error.c_str());
        return 1;
    }

    std::FILE *out = std::fopen(argv[2], "wb");
    if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "set-sfxsize: cannot write %s\n", argv[2]);
        std::remove(argv[2]);
        return 1;
    }
    // Keep the linker's file mode, so the stub stays executable.
    struct stat mode;
    if (stat(argv[1], &mode) == 0) chmod(argv[2], mode.st_mode & 07777);
    std::printf("set-sfxsize: %s: SfxSize = %zu\n", argv[2], file.size());
    return 0;
}
