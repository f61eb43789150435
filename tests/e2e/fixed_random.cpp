// fixed_random.so - makes the random numbers of a Wine process fixed, so a
// test can know the work directory's name before a run and take it first.
//
// Wine's RtlGenRandom ends in the host's getrandom(); preloaded
// (LD_PRELOAD), this one fills every request with 0x5a bytes, so the
// launcher's 32-bit value is 0x5a5a5a5a and its directory PELLOR5a5a5a5a.
// Only for 64-bit Wine processes: the 32-bit loader cannot load it and
// goes on without it.
#include <string.h>
#include <sys/types.h>

extern "C" ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
    (void)flags;
    memset(buffer, 0x5a, length);
    return (ssize_t)length;
}
