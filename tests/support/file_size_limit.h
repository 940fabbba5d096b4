#pragma once

#include <signal.h>
#include <sys/resource.h>

// While it lives, no file of the process may grow past the given size: a write beyond it fails
// with EFBIG, as on a disk that fills, instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &previous_signal_);
        ::getrlimit(RLIMIT_FSIZE, &previous_limit_);
        struct rlimit small = previous_limit_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_limit_);
        ::sigaction(SIGXFSZ, &previous_signal_, nullptr);
    }

private:
    struct sigaction previous_signal_ {};
    struct rlimit previous_limit_ {};
};
