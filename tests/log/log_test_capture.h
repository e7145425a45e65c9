// Captures what a piece of code writes to a standard stream (fd 1 or 2).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "norva_test/support.h"

class StreamCapture {
 public:
    explicit StreamCapture(int fd) : fd_(fd) {
        // Flushes stdout before redirecting, so text buffered earlier is not written into the
        // capture file.
        std::fflush(stdout);
        path_ = dir_.file("capture");
        saved_ = dup(fd_);
        FILE* f = std::fopen(path_.c_str(), "w");
        dup2(fileno(f), fd_);
        // fclose closes only f's own descriptor. fd_ keeps the file open through the copy made by
        // dup2.
        std::fclose(f);
    }
    ~StreamCapture() { stop(); }

    // saved_ = -1 marks the capture as finished, so later calls, including the destructor's, just
    // return the same text.
    std::string stop() {
        if (saved_ >= 0) {
            // Buffered stdout must reach the file before fd_ is restored. stderr is unbuffered by
            // default.
            std::fflush(stdout);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
            text_ = norva_test::read_file(path_);
        }
        return text_;
    }

 private:
    int fd_;
    int saved_ = -1;
    // Declared before path_, and destroyed only after the destructor's stop() has read the file.
    norva_test::TempDir dir_;
    std::string path_;
    std::string text_;
};
