#pragma once
// Makes writes past `bytes` fail for the whole process while it lives, as a
// disk without room would, also for root (whom file modes do not stop): the
// kernel refuses them with EFBIG. SIGXFSZ is ignored meanwhile so that the
// refusal comes back as an error instead of ending the test.
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace cvx::testing_support {

class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    sighandler_t previous_handler_ = SIG_DFL;
};

}  // namespace cvx::testing_support
