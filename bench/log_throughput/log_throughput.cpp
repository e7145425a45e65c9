// Lines per second through log_print: console only, with log files, with log
// files in a directory that already holds many files, and with a directory
// kept at its size limit (old files deleted at every rotation). Each row also
// shows its rate as a share of the console-only rate of the same run.
//
// usage: bench_log_throughput [lines] [old files]   (defaults 100000, 1000)
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mirova_log.h"

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

struct Setup {
    int store;      // log_init store_type
    int old_files;  // files put into the log directory first
    int total_mb;   // directory limit
};

double run(const char* label, const std::string& root, const Setup& setup, long lines,
           double console_rate) {
    int old_files = setup.old_files;
    std::string log_dir = root + "/log";
    if (old_files > 0) {
        mkdir(log_dir.c_str(), 0755);
        for (int i = 0; i < old_files; ++i) {
            std::string p = log_dir + "/old_" + std::to_string(i) + ".txt";
            if (FILE* f = std::fopen(p.c_str(), "w")) {
                std::fputs("x\n", f);
                std::fclose(f);
            }
        }
    }
    // Console lines go to /dev/null: the figure is the logger's own cost.
    int saved_err = dup(2), saved_out = dup(1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    dup2(null_fd, 1);
    if (log_init("log", root.c_str(), setup.store, LOG_LEVEL_DEBUG, 2, setup.total_mb, 1) !=
        LOG_INIT_OK) {
        dup2(saved_err, 2);
        dup2(saved_out, 1);
        std::fprintf(stderr, "log_init failed for %s\n", root.c_str());
        std::exit(1);
    }
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < lines; ++i)
        MV_LOGI("sync progress group=%s face=%ld of %ld rate=%.2f\r\n", "g-benchmark", i, lines,
                static_cast<double>(i) / static_cast<double>(lines));
    auto end = std::chrono::steady_clock::now();
    log_destroy();
    std::fflush(stdout);
    dup2(saved_err, 2);
    dup2(saved_out, 1);
    close(saved_err);
    close(saved_out);
    close(null_fd);
    double secs = std::chrono::duration<double>(end - start).count();
    double rate = static_cast<double>(lines) / secs;
    std::printf("%-46s %8ld lines  %8.3f s  %10.0f lines/s", label, lines, secs, rate);
    if (console_rate > 0) std::printf("  %6.3f x console only", rate / console_rate);
    std::printf("\n");
    std::fflush(stdout);
    nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return rate;
}

std::string fresh_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/log_bench_XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
    long lines = argc > 1 ? std::atol(argv[1]) : 100000;
    int old_files = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (lines <= 0) lines = 100000;
    double console = run("console only", fresh_dir(), {0, 0, 1000}, lines, 0);
    run("console + log files", fresh_dir(), {1, 0, 1000}, lines, console);
    std::string label = "console + log files, " + std::to_string(old_files) + " files in dir";
    run(label.c_str(), fresh_dir(), {1, old_files, 1000}, lines, console);
    // ~100 bytes a line: a rotation, and so a deletion, every ~10 000 lines.
    run("console + log files, dir at its 2 MiB limit", fresh_dir(), {1, 0, 2}, lines, console);
    return 0;
}
