// log_init / log_destroy: settings and the log directory path.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "mirova_log_file.h"
#include "mirova_log_settings.h"
#include "mirova_log.h"
#include "vexa_print.h"

namespace {

constexpr size_t kPathMax = 4094;  // longest log directory path accepted
constexpr size_t kNameMax = 63;

char g_mode_name[kNameMax + 1];
std::mutex g_init_locker;

// A path starting with '.' is taken relative to the executable's folder,
// which a device's start-up scripts rely on instead of the working folder.
std::string resolve_against_exe(const std::string& path) {
    if (path.empty() || path[0] != '.') return path;
    char exe[kPathMax + 1];
    ssize_t n = readlink("/proc/self/exe", exe, kPathMax);
    if (n <= 0) return path;
    std::string dir(exe, static_cast<size_t>(n));
    dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    // "./x" becomes "<exe dir>/x"; "../x" or ".x" keep every character.
    std::string rest = path.compare(0, 2, "./") == 0 ? path.substr(2) : path;
    return dir + "/" + rest;
}

}  // namespace

extern "C" {

uint8_t log_init(const char* name, const char* dir, int32_t store_type, uint8_t level,
                 int32_t out_mode, int32_t total_size_mb, int32_t single_size_mb) {
    if (name == nullptr || dir == nullptr || dir[0] == '\0') {
        vexa_printf("log init error: name and directory should not be NULL\n");
        return LOG_INIT_ERR_NULL;
    }
    size_t dir_len = std::strlen(dir);
    std::string path(dir);
    if (dir[dir_len - 1] != '/') path += '/';
    path += name;
    if (static_cast<uint32_t>(out_mode) > 2 || static_cast<uint32_t>(store_type) > 1 ||
        (store_type == 1 && total_size_mb < single_size_mb) || path.size() > kPathMax) {
        vexa_printf("log init error: param is invalid.\n");
        return LOG_INIT_ERR_PARAM;
    }

    std::lock_guard<std::mutex> guard(g_init_locker);
    std::snprintf(g_mode_name, sizeof(g_mode_name), "%s", name);
    mirova_log::g_log_lvl.store(level);
    mirova_log::g_out_mode.store(out_mode);

    uint8_t status = LOG_INIT_OK;
    if (store_type != 1 && mirova_log::g_store_type.load() != 0) {
        mirova_log::g_store_type.store(0);
        log_file_destroy();
    }
    if (store_type == 1) {
        path = resolve_against_exe(path);
        status = log_file_init(path.c_str(), total_size_mb, single_size_mb);
    }
    // Without a working store, lines go to the console only.
    mirova_log::g_store_type.store(status == LOG_INIT_OK ? store_type : 0);
    vexa_printf("log init: module: %s, type: %d, level: %d\n", g_mode_name, store_type, level);
    return status;
}

int log_destroy(void) {
    std::lock_guard<std::mutex> guard(g_init_locker);
    if (mirova_log::g_store_type.exchange(0) != 0) log_file_destroy();
    vexa_printf("log destroy done.\n");
    return 0;
}

}  // extern "C"
