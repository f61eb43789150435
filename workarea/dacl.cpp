// dacl.cpp - the work directory's security descriptor (see dacl.h).
#include "dacl.h"

// S-1-5-18 (SYSTEM) and S-1-5-32-544 (BUILTIN\Administrators): revision,
// subauthority count, the 48-bit authority (5, NT) big-endian, then the
// subauthorities little-endian.
const uint8_t SYSTEM_SID[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
const uint8_t ADMINISTRATORS_SID[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};

namespace {

// SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_SELF_RELATIVE.
constexpr uint16_t CONTROL = 0x0004 | 0x1000 | 0x8000;
constexpr uint8_t ACL_REVISION_1 = 2;         // ACL_REVISION
constexpr uint8_t ACCESS_ALLOWED = 0;         // ACCESS_ALLOWED_ACE_TYPE
constexpr uint8_t INHERIT_TO_CHILDREN = 0x03; // OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE


void put16(uint8_t *at, uint32_t value) {
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
}

void put32(uint8_t *at, uint32_t value) {
    put16(at, value);
    put16(at + 2, value >> 16);
}

// Appends one entry allowing full control to `sid`; returns its length.
uint32_t put_entry(uint8_t *at, const uint8_t *sid, uint32_t sid_length) {
    uint32_t length = 8 + sid_length;
    at[0] = ACCESS_ALLOWED;
    at[1] = INHERIT_TO_CHILDREN;
    put16(at + 2, length);
    put32(at + 4, DACL_FULL_CONTROL);
    for (uint32_t i = 0; i < sid_length; ++i) at[8 + i] = sid[i];
    return length;
}

} // namespace

uint32_t BuildWorkDirDescriptor(uint8_t *out, const uint8_t *user, uint32_t available) {
    // Revision 1, at most 15 subauthorities, all of them within reach.
    uint32_t user_length = 0;
    if (user) {
        if (available < 8 || user[0] != 1 || user[1] > 15) return 0;
        user_length = 8 + 4u * user[1];
        if (user_length > available) return 0;
    }

    // Header: revision 1, reserved byte, control; no owner, group or SACL
    // (the system fills in the owner from the token); the DACL follows.
    out[0] = 1;
    out[1] = 0;
    put16(out + 2, CONTROL);
    put32(out + 4, 0);
    put32(out + 8, 0);
    put32(out + 12, 0);
    put32(out + 16, 20);

    uint8_t *acl = out + 20;
    uint32_t length = 8;
    length += put_entry(acl + length, SYSTEM_SID, sizeof SYSTEM_SID);
    length += put_entry(acl + length, ADMINISTRATORS_SID, sizeof ADMINISTRATORS_SID);
    if (user) length += put_entry(acl + length, user, user_length);
    acl[0] = ACL_REVISION_1;
    acl[1] = 0;
    put16(acl + 2, length);
    put16(acl + 4, user ? 3 : 2);
    put16(acl + 6, 0);
    return 20 + length;
}
