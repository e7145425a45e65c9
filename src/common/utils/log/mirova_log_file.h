/** @file
 * Rotating log-file store: one directory, size-bounded, link "log.INFO". */
#ifndef MIROVA_LOG_FILE_H
#define MIROVA_LOG_FILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Creates the directory (and its parents) and opens the first file.
 * Returns 0, 255 for a NULL dir, 254 when total < single, 253 when the
 * directory or the first file cannot be created. Sizes in MiB; values
 * below 1 take the defaults 1000 (total) and 10 (single). New files are
 * numbered on from the highest index already in the directory.
 */
uint8_t log_file_init(const char* dir, int32_t total_size_mb, int32_t single_size_mb);
/** Appends text to the current file (rotating first when it would pass the
 * single-file limit) and deletes the oldest log files while the directory is
 * at or above its total limit. Lines are held in memory between writes: one
 * of level LOG_LEVEL_WARN or above is on disk when the call returns, with
 * all held before it; others within one second. Lines that would leave less
 * than the larger of 1 MiB and 5 % of the file system free are not stored
 * (the console still has them); older log files are deleted first to make
 * room. */
void log_file_print(uint8_t level, const char* text);
/** Writes the lines held in memory to the current file now. */
void log_file_flush(void);
/** Closes the store; later lines are dropped. */
void log_file_destroy(void);

/** Opens the store with the default folder and limits; 0 or -1. */
int log_fs_init(void);
/** Appends text (log_file_print at INFO). */
void log_fs_add_content(const char* text);
/** Closes the store (log_file_destroy). */
void log_fs_destroy(void);

/** mkdir -p without a shell. 0 or -1. */
int create_dir(const char* dir);

/** Deletes the oldest "log_" file of dir other than the one being written,
 * oldest by the index in its name (then its creation second);
 * returns the byte total of the regular files left (estimate). */
uint64_t del_old_logs(const char* dir);
/** Apparent size in bytes of a file or a whole tree; links count themselves. */
uint64_t mirova_du_sb(const char* path);
/** 1 when text begins with prefix, else 0. */
int start_with(const char* prefix, const char* text);

#ifdef __cplusplus
}
#endif

#endif /* MIROVA_LOG_FILE_H */
