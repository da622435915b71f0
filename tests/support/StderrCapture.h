#pragma once
// Captures standard error for one scope. Whatever ends the scope early, a
// failed assertion or an exception, releases the capture and writes what was
// captured to the real standard error: the next test can capture again, and
// the failure's text reaches the log.

#include <iostream>
#include <string>

#include <gtest/gtest.h>

namespace qnova_test {

class StderrCapture {
public:
    StderrCapture() { testing::internal::CaptureStderr(); }
    ~StderrCapture() {
        if (m_capturing) {
            std::cerr << "captured standard error:\n" << testing::internal::GetCapturedStderr();
        }
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // What was written since the capture began; the capture then begins
    // again, so one guard serves a test's steps one after the other.
    std::string take() {
        std::string text = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return text;
    }
    // Ends the capture with what was written.
    std::string release() {
        m_capturing = false;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool m_capturing = true;
};

}  // namespace qnova_test
