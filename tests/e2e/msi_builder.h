// msi_builder.h - small Windows Installer packages for the end-to-end
// tests, for packages whose program is an .msi that the system's
// msiexec.exe installs.
//
// The package is described in the XML that wixl (Debian's msitools)
// compiles: one feature, one component, one small file in a folder under
// ProgramFilesFolder, which the public property INSTALLDIR moves wherever
// the msiexec command line says. Every build has a new ProductCode (so a
// Wine prefix that installed an earlier build installs this one afresh)
// and the same UpgradeCode.
//
// The file is not compressed into the package but lies beside it, as in
// an uncompressed installation source: msiexec copies it from there, and
// nothing in the test depends on the system's cabinet reader. The .msi and
// the file go together, in one folder (a package's cabinet holds both).
//
// A launch condition refuses to install when the property PELLOR_REFUSE
// is set (PELLOR_REFUSE=1 on the command line): msiexec then ends with
// 1603 (ERROR_INSTALL_FAILURE) without touching the disk.
#ifndef PELLOR_E2E_MSI_BUILDER_H
#define PELLOR_E2E_MSI_BUILDER_H

#include <stdint.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct MsiDescription {
    std::string product = "Pellor Test Product";
    std::string version = "1.0.0";
    std::string folder = "PellorTest"; // under ProgramFilesFolder, unless INSTALLDIR is given
    std::string file = "payload.txt";  // a plain name, as the file lies beside the .msi
    std::vector<uint8_t> contents = {'i', 'n', 's', 't', 'a', 'l', 'l', 'e', 'd', '\r', '\n'};
};

extern const char *const kMsiUpgradeCode;
extern const char *const kMsiRefuseProperty; // "PELLOR_REFUSE"

// Builds `msi_name` from `d` in `scratch` (wixl, then msibuild to leave the
// file uncompressed beside it). On success, `files` gets the .msi's bytes
// under `msi_name` and the file's under its name: what the installation
// source folder must hold. On failure, false and `error` says why.
bool build_msi(const MsiDescription &d, const std::filesystem::path &scratch, const std::string &msi_name,
               std::vector<std::pair<std::string, std::vector<uint8_t>>> *files, std::string *error);

#endif
