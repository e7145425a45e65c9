/** @file
 * File helpers for the data directory: read, copy, join, delete. */
#ifndef MIROVA_FILE_UTILS_H
#define MIROVA_FILE_UTILS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** 1 when path is NULL, cannot be opened or has 0 bytes; else 0. */
int file_is_empty(const char* path);

/** The whole file plus a terminating zero byte (free() it); *size = its byte
 * count. NULL when the path is NULL, cannot be opened or read, is empty or
 * memory runs out; *size is then left alone. */
char* read_file_content(const char* path, uint32_t* size, const char* mode);

/** Pointer just after the last '/' of path, or path itself; NULL for NULL. */
const char* get_file_name_by_path(const char* path);

/** Copies src over dst (truncated first). 0, or -1 when a file cannot be
 * opened, written, or both paths name the same file. */
int copy_file(const char* src, const char* dst);

/** out = dir, a '/' unless dir ends with one, then name. Returns 0, or -1
 * (out empty) for NULL arguments or when the result does not fit out_size. */
int get_file_path(const char* dir, const char* name, char* out, size_t out_size);

/** Removes a regular file, or everything below a directory (the directory
 * itself stays). Symbolic links are never followed nor removed.
 * 0; -1 for a NULL path; 1 when a directory cannot be opened. */
int delete_file(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* MIROVA_FILE_UTILS_H */
