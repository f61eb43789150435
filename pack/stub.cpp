// stub.cpp - the stub a package starts with (see pack.h).
#include "pack.h"
#include "stub_image.h"
#include "stub_resources.h"

namespace pack {

// Any read failure becomes a refusal carrying read_whole's message.
outcome load_stub_file(const std::string &path, std::vector<uint8_t> &stub) {
    std::string error;
    if (!read_whole(path, stub, error)) return outcome::fail(failure::refused, error);
    return outcome();
}

// A finished stub's SfxSize, where it looks for its cabinet, must equal its own length, because
// the cabinet follows the stub directly. Holding the placeholder means the post-link step never
// ran.
outcome check_stub(const std::vector<uint8_t> &stub, const std::string &shown) {
    uint32_t sfx_size;
    std::string why;
    if (!pe::package_cabinet(stub, sfx_size, why))
        return outcome::fail(failure::refused, shown + ": not a Pellor stub: " + why);
    if (sfx_size == PELLOR_SFXSIZE_PLACEHOLDER)
        return outcome::fail(failure::refused,
                             shown + ": SfxSize was never set (an unfinished link output); use the stub the build made");
    if (sfx_size != stub.size())
        return outcome::fail(failure::refused,
                             shown + ": the stub is " + std::to_string(stub.size()) + " bytes but reads its cabinet at " +
                                 std::to_string(sfx_size) +
                                 " (was it signed or changed after it was built?); use the stub exactly as built and "
                                 "sign the finished package instead");
    return outcome();
}

outcome dress_stub(std::vector<uint8_t> &stub, const stubres::branding &b, const run_settings &run,
                   const std::string &shown) {
    // The caller's branding stays unchanged; the copy gains the settings resource only when a run
    // option was given.
    stubres::branding with = b;
    if (run.given) {
        with.has_settings = true;
        with.settings = settings_bytes(run);
    }
    std::string error;
    if (!stubres::apply(with, stub, error))
        return outcome::fail(failure::refused,
                             shown + ": cannot take the icon, version information, manifest or settings: " + error);
    return outcome();
}

} // namespace pack
