// position_test.exe - the arithmetic of the seek callbacks (fdi/position.h)
// in the cross builds, the x86 one as the release stub runs it: 64-bit sums
// in 32-bit code. The host suite runs it under Wine; it prints each wrong
// result and exits 1, or exits 0.
#include <stdio.h>

#include "position.h"
#include "position_cases.h"

int main() {
    int failures = 0;
    for (const position_case &c : kPositionCases) {
        int64_t position = -1;
        bool ok = PackagePosition(c.sfx, c.offset, &position);
        if (ok != c.ok || (ok && position != c.position)) {
            printf("PackagePosition(%u, %ld): %d %lld, expected %d %lld\n", c.sfx, (long)c.offset, ok,
                   (long long)position, c.ok, (long long)c.position);
            failures++;
        }
    }
    for (const offset_case &c : kOffsetCases) {
        int32_t offset = CabinetOffset(c.sfx, c.position);
        if (offset != c.offset) {
            printf("CabinetOffset(%u, %lld): %ld, expected %ld\n", c.sfx, (long long)c.position, (long)offset,
                   (long)c.offset);
            failures++;
        }
    }
    for (const seek_case &c : kSeekCases) {
        int64_t position = 0;
        int32_t offset = SeekPosition(c.window, c.current, c.size, c.distance, c.origin, &position);
        if (offset != c.offset || position != c.position) {
            printf("SeekPosition(%u, %lld, %lld, %ld, %d): %ld %lld, expected %ld %lld\n", c.window,
                   (long long)c.current, (long long)c.size, (long)c.distance, c.origin, (long)offset,
                   (long long)position, (long)c.offset, (long long)c.position);
            failures++;
        }
    }
    printf("%s: %d wrong\n", sizeof(void *) == 4 ? "x86" : "x64", failures);
    return failures ? 1 : 0;
}
