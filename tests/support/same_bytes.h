// same_bytes.h - byte-for-byte equality for GoogleTest that names the first
// difference instead of dumping megabytes on failure.
#ifndef PELLOR_TESTS_SAME_BYTES_H
#define PELLOR_TESTS_SAME_BYTES_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

inline ::testing::AssertionResult same_bytes(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want) {
    size_t n = got.size() < want.size() ? got.size() : want.size();
    for (size_t i = 0; i < n; i++)
        if (got[i] != want[i])
            return ::testing::AssertionFailure() << "first difference at byte " << i << " of " << want.size();
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << ", expected " << want.size();
    return ::testing::AssertionSuccess();
}

#endif
