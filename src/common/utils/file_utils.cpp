// File helpers for the data directory. Failures are logged and returned.
#include "file_utils.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mirova_log.h"

namespace {

// Deleter for FilePtr, so every early return below closes the stream; copy_file releases its
// output from it to check fclose itself.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Bytes copy_file moves per fread/fwrite round; a read shorter than this ends its loop.
constexpr size_t kCopyBlock = 1024;

// Byte count of an open file, or -1.
long file_size(FILE* fp) {
    // Leaves the position at the end, so read_file_content rewinds before reading; ftell's -1 on
    // failure reaches callers as "cannot size".
    if (std::fseek(fp, 0, SEEK_END) != 0) return -1;
    return std::ftell(fp);
}

// Compares device and inode, so two spellings of one file (a link, "./x" and "x") match; false
// when either stat fails, as for a dst that does not exist yet.
bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

extern "C" {

int file_is_empty(const char* path) {
    if (path == nullptr) return 1;
    FilePtr fp(std::fopen(path, "r"));
    if (!fp) {
        MV_LOGE("file_is_empty cannot open filepath: %s\n", path);
        return 1;
    }
    long size = file_size(fp.get());
    MV_LOGI("file_is_empty filepath: %s file_content_size\xef\xbc\x9a%ld \n", path, size);
    // A size that could not be taken (-1) counts as empty, like a 0-byte file.
    if (size <= 0) {
        MV_LOGI("file_is_empty dir content is empty: %s\n", path);
        return 1;
    }
    return 0;
}

char* read_file_content(const char* path, uint32_t* size, const char* mode) {
    if (path == nullptr) return nullptr;
    FilePtr fp(std::fopen(path, mode != nullptr ? mode : "r"));
    if (!fp) {
        MV_LOGE("read_file_content cannot open filepath: %s\n", path);
        return nullptr;
    }
    long len = file_size(fp.get());
    if (len == 0) {
        MV_LOGE("read_file_content dir is empty: %s\n", path);
        return nullptr;
    }
    // Not a seekable file of a size the u32 count can carry.
    if (len < 0 || static_cast<unsigned long>(len) >= UINT32_MAX) {
        MV_LOGE("read_file_content cannot size filepath: %s\n", path);
        return nullptr;
    }
    // One extra zeroed byte keeps the text terminated: a 10-byte file gets an 11-byte block with
    // buf[10] == 0.
    char* buf = static_cast<char*>(std::calloc(static_cast<size_t>(len) + 1, 1));
    if (buf == nullptr) {
        MV_LOGE("read_file_content malloc error.\n");
        return nullptr;
    }
    std::rewind(fp.get());
    size_t got = std::fread(buf, 1, static_cast<size_t>(len), fp.get());
    // A read error is not an empty file; a file that shrank meanwhile gives
    // what it still holds.
    if (got == 0 || std::ferror(fp.get())) {
        MV_LOGE("read_file_content cannot read filepath: %s\n", path);
        std::free(buf);
        return nullptr;
    }
    // The count actually read, below len when the file shrank; calloc's zeros still follow it.
    if (size != nullptr) *size = static_cast<uint32_t>(got);
    return buf;
}

const char* get_file_name_by_path(const char* path) {
    if (path == nullptr) {
        MV_LOGE("file path must not be null.\n");
        return nullptr;
    }
    const char* slash = std::strrchr(path, '/');
    // "a/b/c.txt" gives "c.txt"; "dir/" gives an empty string; the result points into path, not
    // into a copy.
    return slash != nullptr ? slash + 1 : path;
}

int copy_file(const char* src, const char* dst) {
    // Opening dst would truncate src when both name the same file.
    if (src != nullptr && dst != nullptr && same_file(src, dst)) {
        MV_LOGE("copy_file src and dst are the same file: %s\n", src);
        return -1;
    }
    FilePtr in(src != nullptr ? std::fopen(src, "r") : nullptr);
    // dst is opened, and so truncated, only once src has opened; a missing source leaves dst as it
    // was.
    FilePtr out(in && dst != nullptr ? std::fopen(dst, "w") : nullptr);
    if (!in || !out) {
        MV_LOGE("copy_file src_fp is NULL or dst_fp is NULL\n");
        return -1;
    }
    char block[kCopyBlock];
    bool ok = true;
    for (;;) {
        size_t n = std::fread(block, 1, sizeof(block), in.get());
        if (n > 0 && std::fwrite(block, 1, n, out.get()) != n) ok = false;
        // A short read is end of file or an error; the ferror check after the loop tells them
        // apart.
        if (n < sizeof(block) || !ok) break;
    }
    if (std::ferror(in.get())) ok = false;
    if (std::fflush(out.get()) != 0) ok = false;
    // fclose reports a failed final write-back too.
    if (std::fclose(out.release()) != 0) ok = false;
    if (!ok) {
        MV_LOGE("copy_file cannot copy %s to %s: %s\n", src, dst, std::strerror(errno));
        return -1;
    }
    return 0;
}

int get_file_path(const char* dir, const char* name, char* out, size_t out_size) {
    if (out == nullptr || out_size == 0) return -1;
    out[0] = '\0';
    if (dir == nullptr || name == nullptr) return -1;
    size_t dir_len = std::strlen(dir);
    // "data" or "data/" with "x" both give "data/x"; an empty dir gives "/x".
    const char* sep = dir_len > 0 && dir[dir_len - 1] == '/' ? "" : "/";
    int n = std::snprintf(out, out_size, "%s%s%s", dir, sep, name);
    if (n < 0 || static_cast<size_t>(n) >= out_size) {
        // A cut path could name another file; give none.
        out[0] = '\0';
        return -1;
    }
    MV_LOGI("path is = %s\n", out);
    return 0;
}

int delete_file(const char* path) {
    if (path == nullptr) {
        MV_LOGE("delete_file file_path is NULL\n");
        return -1;
    }
    struct stat st;
    // Nothing there counts as already deleted; lstat classifies a link as a link, so it is never
    // followed.
    if (lstat(path, &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) {
        std::remove(path);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) return 0;  // links and the like stay
    DirPtr dir(opendir(path));
    if (!dir) return 1;
    char child[PATH_MAX];
    while (struct dirent* e = readdir(dir.get())) {
        // A name too long for PATH_MAX is skipped and stays in place.
        if (get_file_path(path, e->d_name, child, sizeof(child)) != 0) continue;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // Recursion empties a subdirectory first so the rmdir after it can succeed; failures below
        // are not reported and the result stays 0.
        delete_file(child);
        rmdir(child);  // fails harmlessly for what was a file
    }
    return 0;
}

}  // extern "C"
