// tempdir.cpp - the temporary directory's checks (see tempdir.h).
#include "tempdir.h"

#include "dacl.h"

namespace {

// S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464
// (NT SERVICE\TrustedInstaller), as the system stores it.
const uint8_t TRUSTED_INSTALLER_SID[] = {0x01, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x50, 0x00, 0x00,
                                         0x00, 0xb5, 0x89, 0xfb, 0x38, 0x19, 0x84, 0xc2, 0xcb, 0x5c, 0x6c,
                                         0x23, 0x6d, 0x57, 0x00, 0x77, 0x6e, 0xc0, 0x02, 0x64, 0x87};

bool same_sid(const uint8_t *a, uint32_t a_length, const uint8_t *b, uint32_t b_length) {
    if (a_length != b_length) return false;
    for (uint32_t i = 0; i < a_length; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The length of the well-formed SID at `sid` within `available` bytes, 0
// when there is none.
uint32_t sid_length(const uint8_t *sid, uint32_t available) {
    if (available < 8 || sid[0] != 1 || sid[1] > 15) return 0;
    uint32_t length = 8 + 4u * sid[1];
    return length <= available ? length : 0;
}

} // namespace

const uint8_t *DescriptorOwner(const uint8_t *descriptor, uint32_t size, uint32_t *length) {
    // Revision 1, self-relative (SE_SELF_RELATIVE, 0x8000, in the control
    // word), the owner's offset at byte 4.
    if (size < 20 || descriptor[0] != 1 || !(descriptor[3] & 0x80)) return nullptr;
    const uint8_t *p = descriptor + 4;
    uint32_t at = p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
    if (at == 0 || at >= size) return nullptr;
    *length = sid_length(descriptor + at, size - at);
    return *length ? descriptor + at : nullptr;
}

bool TrustedOwner(const uint8_t *owner, uint32_t owner_length, const uint8_t *user, uint32_t user_length) {
    if (!owner || sid_length(owner, owner_length) != owner_length) return false;
    return same_sid(owner, owner_length, user, user_length) ||
           same_sid(owner, owner_length, SYSTEM_SID, sizeof SYSTEM_SID) ||
           same_sid(owner, owner_length, ADMINISTRATORS_SID, sizeof ADMINISTRATORS_SID) ||
           same_sid(owner, owner_length, TRUSTED_INSTALLER_SID, sizeof TRUSTED_INSTALLER_SID);
}

bool PassesReparsePoint(const uint16_t *path, bool (*is_reparse_point)(const uint16_t *prefix, void *context),
                        void *context) {
    // The root ("C:\", "\\server\share\") is no step of the path's own: the
    // steps start after the separator that ends it.
    uint16_t prefix[260];
    unsigned n = 0, separators = 0;
    const unsigned root = path[0] == '\\' && path[1] == '\\' ? 4 : 1;
    for (;; ++n) {
        uint16_t c = path[n];
        if (c != 0 && n >= 259) return true; // longer than any path the stub takes: refused
        bool end = c == 0 || c == '\\';
        if (end && separators >= root && n > 0 && path[n - 1] != '\\') {
            prefix[n] = 0;
            if (is_reparse_point(prefix, context)) return true;
        }
        if (c == 0) return false;
        if (c == '\\') ++separators;
        prefix[n] = c;
    }
}
