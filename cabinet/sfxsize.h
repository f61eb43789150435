// sfxsize.h - how the post-link step (buildtools/set-sfxsize) finds SfxSize in
// the linked stub and writes the stub's file size into it.
//
// The stub cannot know its own size when it is compiled, and the size
// differs between the x86 and x64 builds, so the linker lays out a
// placeholder and the post-link step patches it. A bare 32-bit value cannot
// be found reliably after the patch: stub sizes are multiples of 512, and
// such round numbers also appear as section addresses in the headers and
// the relocation table. So SfxSize is laid out right after an 8-byte tag;
// the tool and the tests find the tag, which must occur exactly once, and
// the value is the next four bytes.
#ifndef PELLOR_SFXSIZE_H
#define PELLOR_SFXSIZE_H

#define PELLOR_SFXSIZE_TAG "SfxSize:"
#define PELLOR_SFXSIZE_TAG_LENGTH 8

// What the linker writes there. No size a stub could have (over 3 GiB), so
// a stub that missed the post-link step can never pass as finished.
#define PELLOR_SFXSIZE_PLACEHOLDER 0xD5C4E3F1

#endif
