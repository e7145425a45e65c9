// CPU per stored line through log_print at the INFO threshold, with log files on and
// the console going to /dev/null: what a stored line costs the caller. Lines
// look like a sync job's (a few per face). The figure includes log_destroy,
// so lines still held in memory are paid for too; a quarter of the calls are
// DEBUG lines below the threshold, counted in the CPU but not as lines.
//
// usage: bench_log_lines [lines] [label]   (defaults 200000, "this build")
// compare.sh in this folder builds the same program against the log sources
// of an earlier commit and prints both.
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mirova_log.h"

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

double seconds(const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    long lines = argc > 1 ? std::atol(argv[1]) : 200000;
    const char* label = argc > 2 ? argv[2] : "this build";
    if (lines <= 0) lines = 200000;
    const char* base = std::getenv("TMPDIR");
    std::string root = std::string(base ? base : "/tmp") + "/log_lines_XXXXXX";
    if (mkdtemp(&root[0]) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }

    std::fflush(stdout);
    int saved_out = dup(1), saved_err = dup(2);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // The demo's settings: INFO threshold, out mode 2, 1 MiB files.
    uint8_t status = log_init("log", root.c_str(), 1, LOG_LEVEL_INFO, 2, 1000, 1);

    struct rusage before, after;
    struct timespec cpu0, cpu1;
    getrusage(RUSAGE_SELF, &before);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    for (long i = 0; i < lines; ++i) {
        switch (i % 4) {
            case 0:
                MV_LOGI("download picture %ld of group g-bench: 51234 bytes in 12 ms\r\n", i / 4);
                break;
            case 1:
                MV_LOGI("add person id=p-%08ld name=person %ld ret=%d\r\n", i / 4, i / 4, 0);
                break;
            case 2:
                MV_LOGD("feature size %d for p-%08ld\r\n", 512, i / 4);  // below the threshold
                break;
            default:
                MV_LOGI("sync schedule %ld/%ld (%.1f%%)\r\n", i / 4, lines / 4,
                        100.0 * static_cast<double>(i) / static_cast<double>(lines));
                break;
        }
    }
    log_destroy();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    getrusage(RUSAGE_SELF, &after);

    std::fflush(stdout);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(null_fd);
    nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (status != LOG_INIT_OK) {
        std::fprintf(stderr, "log_init failed in %s\n", root.c_str());
        return 1;
    }

    double cpu = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) +
                 static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
    double user = seconds(after.ru_utime) - seconds(before.ru_utime);
    double sys = seconds(after.ru_stime) - seconds(before.ru_stime);
    long stored = lines - lines / 4;  // the DEBUG quarter is filtered
    std::printf("%-12s %8ld stored lines  %6.3f us CPU per stored line  "
                "(user %.3f s, system %.3f s)\n",
                label, stored, cpu * 1e6 / static_cast<double>(stored), user, sys);
    return 0;
}
