// testfs.cpp - see testfs.h.
//
// The i686 Windows replay driver (tests/fuzz) uses only the whole-file
// reads and writes; scratch directories and cabextract belong to the Linux
// host and are left out of Windows builds.
#include "testfs.h"

#include <stdio.h>
#include <stdlib.h>
#if !defined(_WIN32)
#include <dirent.h>
#include <sys/stat.h>
#endif

#include <algorithm>

namespace testfs {

bytes read_all(const std::string &path, size_t limit) {
    bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return b;
    uint8_t buf[65536];
    size_t n;
    while (b.size() < limit && (n = fread(buf, 1, std::min(sizeof buf, limit - b.size()), f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

bool write_file(const std::string &path, const bytes &b) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    // An empty vector's data() may be null, which fwrite must not get.
    bool ok = b.empty() || fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

#if !defined(_WIN32)

void remove_tree(const std::string &dir) {
    if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
}

temp_dir::temp_dir() {
    char tmpl[] = "/tmp/pellor-test-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
}

temp_dir::~temp_dir() { remove_tree(path); }

bytes cabextract_result::file(const std::string &name) const {
    auto it = files.find(name);
    return it == files.end() ? bytes() : it->second.data;
}

namespace {

// Runs cabextract with its output directory at `out`, which it creates.
cabextract_result run_cabextract(const std::string &cab_path, const std::string &out) {
    cabextract_result r;
    std::string cmd = "cabextract -q -d '" + out + "' '" + cab_path + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    char line[512];
    while (p && fgets(line, sizeof line, p)) r.log += line;
    r.ok = p && pclose(p) == 0;
    if (DIR *d = opendir(out.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            extracted &x = r.files[name];
            struct stat st;
            if (stat((out + "/" + name).c_str(), &st) == 0) x.mtime = st.st_mtime;
            x.data = read_all(out + "/" + name);
        }
        closedir(d);
    }
    return r;
}

} // namespace

cabextract_result cabextract_file(const std::string &cab_path) {
    temp_dir dir;
    if (dir.path.empty()) return cabextract_result{false, "cannot make a scratch directory", {}};
    return run_cabextract(cab_path, dir.path + "/out");
}

cabextract_result cabextract_bytes(const bytes &cab) {
    temp_dir dir;
    if (dir.path.empty()) return cabextract_result{false, "cannot make a scratch directory", {}};
    if (!write_file(dir.path + "/in.cab", cab)) return cabextract_result{false, "cannot write the cabinet", {}};
    return run_cabextract(dir.path + "/in.cab", dir.path + "/out");
}

#endif

} // namespace testfs
