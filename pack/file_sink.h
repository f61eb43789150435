// file_sink.h - a package written to a file: beside its final name under a
// temporary one (temp_prefix and six letters or digits), synced to the
// disk and renamed into place only when it is whole, so that a failure
// never leaves a partial or damaged file behind.
//
// The temporary file is removed when the sink goes unless it was put in
// place. A front end that also removes it on a signal takes its name from
// temp_path() once create() has made it, and holds its signals off across
// create(), commit() and discard(), where the name changes hands.
#ifndef PELLOR_PACK_FILE_SINK_H
#define PELLOR_PACK_FILE_SINK_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "pack.h"

namespace pack {

class file_sink : public output_sink {
public:
    file_sink() = default;
    ~file_sink() override { discard(); }
    file_sink(const file_sink &) = delete;
    file_sink &operator=(const file_sink &) = delete;

    // Creates the temporary file beside `output`, readable by its owner
    // only until finish().
    bool create(const std::string &output, std::string &error);
    const std::string &temp_path() const { return path_; }

    const std::string &name() const override { return path_; }
    bool append(const uint8_t *p, size_t n) override;
    bool write_at(uint64_t pos, const uint8_t *p, size_t n) override;
    size_t read_at(uint64_t pos, uint8_t *buf, size_t n) const override;

    // Writes out what is held back, gives the file `mode` and syncs it to
    // the disk; it stays open for reading back.
    bool finish(mode_t mode, std::string &error);

    // Puts the finished file in place as `output`, and the new name on the
    // disk too where the file system can sync a folder.
    bool commit(const std::string &output, std::string &error);

    // Removes the temporary file, unless it was put in place.
    void discard();

private:
    bool flush() const;

    std::string path_;
    int fd_ = -1;
    bool committed_ = false;
    // Appended bytes not yet written: writes go out a megabyte at a time.
    mutable std::vector<uint8_t> held_;
};

} // namespace pack

#endif
