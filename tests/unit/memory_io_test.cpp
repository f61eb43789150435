// The memory callbacks (fdi/memory_io.h) that the harness, the fuzz
// targets, the benchmarks and the packer's read-back run the library over:
// what they do that no correct extraction shows, the calls the library must
// never make and the bounds of a handle's seeks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_io.h"

namespace {

struct calls {
    std::vector<std::string> misuses;
    std::vector<intptr_t> closed_outputs;
};

struct memory_io_test : ::testing::Test {
    const std::vector<uint8_t> package = std::vector<uint8_t>(300, 7);
    calls seen;
    fdi::memory_io io;
    fdi::callbacks cb;

    void SetUp() override {
        io.user = &seen;
        io.misuse = [](void *user, const char *what) { static_cast<calls *>(user)->misuses.push_back(what); };
        io.close_output = [](void *user, intptr_t hf) {
            static_cast<calls *>(user)->closed_outputs.push_back(hf);
            return 0;
        };
        io.name = "dir/c.cab";
        io.file.bytes = package.data();
        io.file.size = (int64_t)package.size();
        io.file.window = 100;
        cb = io.table();
    }
    intptr_t open(const char *path = "dir/c.cab") { return cb.open(cb.ctx, path); }
    int32_t seek(intptr_t hf, int32_t distance, int origin) { return cb.seek(cb.ctx, hf, distance, origin); }
    uint32_t read(intptr_t hf, uint32_t n) {
        uint8_t buf[512];
        return cb.read(cb.ctx, hf, buf, n);
    }
};

// A handle reads from the window on, seeks in the cabinet's offsets, stops
// at the file's end and at `reach`; another name opens nothing.
TEST_F(memory_io_test, HandlesReadThroughTheWindowWithinReach) {
    EXPECT_EQ(open("dir/other.cab"), -1);
    io.file.reach = 250;
    intptr_t hf = open();
    ASSERT_NE(hf, -1);
    EXPECT_EQ(io.open_inputs(), 1u);
    EXPECT_EQ(read(hf, 150), 150u);
    EXPECT_EQ(read(hf, 150), 50u); // the file's end
    EXPECT_EQ(seek(hf, 150, FDI_SEEK_SET), 150);
    EXPECT_EQ(seek(hf, 151, FDI_SEEK_SET), -1); // past reach: the handle stays
    EXPECT_EQ(seek(hf, -150, FDI_SEEK_CUR), 0);
    EXPECT_EQ(seek(hf, -1, FDI_SEEK_CUR), -1);  // into the window
    EXPECT_EQ(seek(hf, -200, FDI_SEEK_END), 0);
    EXPECT_EQ(cb.close(cb.ctx, hf), 0);
    EXPECT_EQ(io.open_inputs(), 0u);
    EXPECT_TRUE(seen.misuses.empty());
}

// Every call outside the protocol is reported and fails; outputs (any
// other handle) go to the caller's hooks.
TEST_F(memory_io_test, CallsOutsideTheProtocolAreReported) {
    intptr_t hf = open();
    uint8_t byte = 0;
    EXPECT_EQ(cb.write(cb.ctx, hf, &byte, 1), 0u);
    EXPECT_EQ(cb.read(cb.ctx, 42, &byte, 1), 0u);
    EXPECT_EQ(seek(42, 0, FDI_SEEK_SET), -1);
    EXPECT_EQ(cb.write(cb.ctx, 42, &byte, 1), 1u); // no write hook: taken and dropped
    EXPECT_EQ(cb.close(cb.ctx, 42), 0);
    EXPECT_EQ(cb.close(cb.ctx, hf), 0);
    EXPECT_EQ(read(hf, 1), 0u);
    EXPECT_EQ(seek(hf, 0, FDI_SEEK_SET), -1);
    EXPECT_EQ(cb.close(cb.ctx, hf), -1);
    EXPECT_EQ(seen.misuses, (std::vector<std::string>{"write to a cabinet", "read from an output", "seek in an output",
                                                      "read from a closed cabinet", "seek in a closed cabinet",
                                                      "a cabinet closed twice"}));
    EXPECT_EQ(seen.closed_outputs, std::vector<intptr_t>{42});

    // A closed handle is handed out again last, so that its late use is
    // caught meanwhile; an open past the table's room fails.
    for (unsigned k = 1; k < fdi::memory_io::max_inputs; k++) {
        intptr_t other = open();
        EXPECT_NE(other, -1);
        EXPECT_NE(other, hf);
    }
    EXPECT_EQ(open(), hf);
    seen.misuses.clear();
    EXPECT_EQ(open(), -1);
    EXPECT_EQ(seen.misuses.size(), 1u);
}

} // namespace
