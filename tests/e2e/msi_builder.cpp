// msi_builder.cpp - see msi_builder.h.
#include "msi_builder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>

namespace fs = std::filesystem;

// Every build shares this UpgradeCode, while guid() below gives each build a new component GUID.
const char *const kMsiUpgradeCode = "6B1C3A52-9E0F-4D7A-8C3B-2F5A1E4D7C90";
// The same name is used as the property tested by the launch condition and inside the refusal
// message, so the condition and its message always agree.
const char *const kMsiRefuseProperty = "PELLOR_REFUSE";

namespace {

// Runs argv in `cwd`; its stdout and stderr come back in `output`.
bool run(const std::vector<std::string> &argv, const fs::path &cwd, std::string *output) {
    // fds[0] is the read end the parent keeps; fds[1] is the write end the child takes as both
    // stdout and stderr.
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        // Closing both originals in the child leaves only descriptors 1 and 2 on the pipe.
        close(fds[0]);
        close(fds[1]);
        // Status 126 marks a failed chdir and 127 a failed exec; either makes run return false.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its own write end before reading, or read would never see end-of-file
    // and the loop would block.
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) output->append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Only a normal exit with status 0 counts as success; a child killed by a signal fails.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Produces a version-4 form GUID from one generator seeded once per process: the third group
// begins with 4 and the fourth group's top bits are 10.
std::string guid() {
    static std::mt19937_64 random{std::random_device{}()};
    // a supplies the first three groups (32, 16 and 12 bits); b supplies 14 bits of the fourth
    // group and the 48 bits of the fifth.
    uint64_t a = random(), b = random();
    char out[40];
    snprintf(out, sizeof out, "%08X-%04X-4%03X-%04X-%012llX", (unsigned)(a >> 32), (unsigned)(a >> 16 & 0xffff),
             (unsigned)(a & 0xfff), (unsigned)(0x8000 | (b >> 48 & 0x3fff)),
             (unsigned long long)(b & 0xffffffffffffull));
    return out;
}

// Escapes what could end a double-quoted attribute or start markup; apostrophes pass through
// because every attribute here uses double quotes.
std::string xml_text(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

} // namespace

bool build_msi(const MsiDescription &d, const fs::path &scratch, const std::string &msi_name,
               std::vector<std::pair<std::string, std::vector<uint8_t>>> *files, std::string *error) {
    // Each msi_name gets its own build folder, emptied first so files from an earlier build cannot
    // be picked up.
    fs::path dir = scratch / (msi_name + ".build");
    std::error_code ec;
    // The error code absorbs the failure when the folder does not exist yet.
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    {
        std::ofstream f(dir / d.file, std::ios::binary);
        f.write((const char *)d.contents.data(), (std::streamsize)d.contents.size());
    }
    // wixl finds Source= files relative to its working directory (and
    // takes no absolute path). It always compresses the files into a
    // cabinet in the package; the table edits below take it out again.
    std::string wxs =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n"
        "  <Product Id=\"*\" Name=\"" + xml_text(d.product) + "\" Language=\"1033\" Version=\"" + d.version +
        "\" Manufacturer=\"Pellor tests\" UpgradeCode=\"" + kMsiUpgradeCode + "\">\n"
        "    <Package InstallerVersion=\"200\" InstallScope=\"perMachine\"/>\n"
        "    <Condition Message=\"Refused: " + kMsiRefuseProperty + " is set.\">NOT " + kMsiRefuseProperty +
        "</Condition>\n"
        "    <Media Id=\"1\" Cabinet=\"files.cab\" EmbedCab=\"yes\"/>\n"
        "    <Directory Id=\"TARGETDIR\" Name=\"SourceDir\">\n"
        "      <Directory Id=\"ProgramFilesFolder\">\n"
        "        <Directory Id=\"INSTALLDIR\" Name=\"" + xml_text(d.folder) + "\">\n"
        "          <Component Id=\"Payload\" Guid=\"" + guid() + "\">\n"
        "            <File Id=\"PayloadFile\" Name=\"" + xml_text(d.file) + "\" Source=\"" + xml_text(d.file) +
        "\" KeyPath=\"yes\"/>\n"
        "          </Component>\n"
        "        </Directory>\n"
        "      </Directory>\n"
        "    </Directory>\n"
        "    <Feature Id=\"Main\" Level=\"1\"><ComponentRef Id=\"Payload\"/></Feature>\n"
        "  </Product>\n"
        "</Wix>\n";
    {
        std::ofstream f(dir / "package.wxs");
        f << wxs;
    }
    fs::path msi = dir / msi_name;
    // The same out collects the output of every later run, so an error message holds everything
    // the tools printed so far.
    std::string out;
    // The existence check also catches a zero exit that wrote no package.
    if (!run({"wixl", "-o", msi.string(), "package.wxs"}, dir, &out) || !fs::exists(msi)) {
        *error = "wixl failed (is wixl installed? scripts/setup-machine.sh): " + out;
        return false;
    }
    // The file uncompressed (msidbFileAttributesNoncompressed, 0x2000, with
    // Vital, 0x200), the media without a cabinet, the cabinet's stream
    // gone; the folder's source side "." so that the file is looked for
    // beside the .msi itself.
    const char *edits[] = {
        "UPDATE `File` SET `Attributes` = 8704 WHERE `File` = 'PayloadFile'",
        "UPDATE `Media` SET `Cabinet` = '' WHERE `DiskId` = 1",
        "DELETE FROM `_Streams` WHERE `Name` = 'files.cab'",
    };
    for (const char *q : edits) {
        if (!run({"msibuild", msi.string(), "-q", q}, dir, &out)) {
            *error = std::string("msibuild failed on ") + q + ": " + out;
            return false;
        }
    }
    // DefaultDir's "target:source" form keeps d.folder as the installed folder name while the
    // source side "." points at the package's own folder.
    std::string folder_edit =
        "UPDATE `Directory` SET `DefaultDir` = '" + d.folder + ":.' WHERE `Directory` = 'INSTALLDIR'";
    if (!run({"msibuild", msi.string(), "-q", folder_edit}, dir, &out)) {
        *error = "msibuild failed on " + folder_edit + ": " + out;
        return false;
    }
    std::ifstream in(msi, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Clearing first leaves exactly two entries: the package under msi_name, then the payload
    // under its plain name.
    files->clear();
    files->push_back({msi_name, bytes});
    files->push_back({d.file, d.contents});
    return true;
}
