/** @file
 * Face SDK logger: levels, colours, the console printers and log files. */
#ifndef MIROVA_LOG_H
#define MIROVA_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_LEVEL_DEBUG 0  /**< debug lines */
#define LOG_LEVEL_INFO 1  /**< information */
#define LOG_LEVEL_WARN 2  /**< warnings */
#define LOG_LEVEL_ERROR 3  /**< errors */

/** Every colour escape is 5 bytes: ESC '[' two digits 'm'. */
#define LOG_COLOR_WHITE "\033[37m"
#define LOG_COLOR_GREEN "\033[32m"  /**< information */
#define LOG_COLOR_CYAN "\033[36m"  /**< warnings */
#define LOG_COLOR_YELLOW "\033[33m"  /**< errors */
#define LOG_COLOR_RESET "\033[0m"  /**< back to the terminal default */

#define LOG_TAG "[DUZO-DAZ]"  /**< prefix of every log line */

/** log_init results. */
#define LOG_INIT_OK 0
#define LOG_INIT_ERR_NULL 255  /**< name or directory missing */
#define LOG_INIT_ERR_PARAM 254 /**< a parameter out of range */
#define LOG_INIT_ERR_STORE 253 /**< log directory or first log file cannot be created */

/**
 * One line: colour, prefix (out mode 2: tag, time, level, file, line), the
 * message, colour reset. Written to stderr when level >= the threshold and,
 * with file storage on, to the log files without colour codes. func is
 * accepted for the call sites but not printed. Never adds a line end.
 */
void log_print(uint8_t level, const char* color, const char* file, const char* func, int line,
               const char* format, ...) __attribute__((format(printf, 6, 7)));

/**
 * name: module name (the log subdirectory); dir: log directory (required, may
 * start with "./" to be taken relative to the executable); store_type 0 =
 * console only, 1 = console and files; out_mode 0..2; the sizes in MiB
 * (0 = 1000 total / 10 per file). Returns one of the LOG_INIT_ values; on
 * LOG_INIT_ERR_STORE the console keeps working and no files are written.
 */
uint8_t log_init(const char* name, const char* dir, int32_t store_type, uint8_t level,
                 int32_t out_mode, int32_t total_size_mb, int32_t single_size_mb);
/** Closes the log files; the console keeps working. Returns 0. */
int log_destroy(void);
/** Lines below level (a LOG_LEVEL_ value) are dropped. */
void log_set_level(uint8_t level);

/** The sample program's console printer: stdout, no level filter, no files. */
int logger_printf(const char* color, const char* file, const char* func, int line,
                  const char* format, ...) __attribute__((format(printf, 5, 6)));

/** State-log callback for the device SDK (its vexa_state_logcb_t); forwards to
 * log_print at INFO. */
int32_t norvasdk_state_logcb(int32_t code, const char* message);

#define MV_LOGD(...) log_print(LOG_LEVEL_DEBUG, LOG_COLOR_WHITE, __FILE__, __func__, __LINE__, __VA_ARGS__)  /**< Logs a printf-style line at DEBUG. */
#define MV_LOGI(...) log_print(LOG_LEVEL_INFO, LOG_COLOR_GREEN, __FILE__, __func__, __LINE__, __VA_ARGS__)  /**< Logs a printf-style line at INFO. */
#define MV_LOGW(...) log_print(LOG_LEVEL_WARN, LOG_COLOR_CYAN, __FILE__, __func__, __LINE__, __VA_ARGS__)  /**< Logs a printf-style line at WARN. */
#define MV_LOGE(...) log_print(LOG_LEVEL_ERROR, LOG_COLOR_YELLOW, __FILE__, __func__, __LINE__, __VA_ARGS__)  /**< Logs a printf-style line at ERROR. */

/** logger_printf with a colour: MV_PRINTF(LOG_COLOR_GREEN, "x=%d\r\n", x). */
#define MV_PRINTF(color, ...) logger_printf(color, __FILE__, __func__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif /* MIROVA_LOG_H */
