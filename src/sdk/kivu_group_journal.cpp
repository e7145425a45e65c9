// Journal of a sync's changes to a group file and the streaming merge.
#include "kivu_group_journal.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kivu_group_store.h"
#include "kivu_json_stream.h"
#include "kivu_sdk_util.h"

namespace kivu {

namespace {

// Journal files sit in the group file's folder, named with this prefix followed by the group
// file's name (see journal_path).
const char kJournalPrefix[] = ".jnl_";
// The first journal line is this text, then the size and digest of the group file it applies to,
// with size -1 when there was no file.
const char kHeader[] = "group-journal 1";

bool is_key(const std::string& key, const char* name) { return strcasecmp(key.c_str(), name) == 0; }

// Reads a file through a walker in pieces.
DocWalker::Status walk_file(const std::string& path, DocWalker& w, int64_t* size = nullptr,
                            uint64_t* digest = nullptr) {
  FILE* f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened reads as kMalformed.
  if (!f) return DocWalker::kMalformed;
  char buf[16384];
  uint64_t h = 0xcbf29ce484222325ULL;
  int64_t total = 0;
  DocWalker::Status st = DocWalker::kMore;
  size_t n;
  // Reading stops as soon as the walker returns anything but kMore, so size and digest then cover
  // only the bytes read. For a whole read they equal file_digest's result, since both fold the
  // bytes the same way.
  while (st == DocWalker::kMore && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    total += static_cast<int64_t>(n);
    for (size_t i = 0; i < n; ++i) {
      h ^= static_cast<unsigned char>(buf[i]);
      h *= 0x100000001b3ULL;
    }
    st = w.feed(buf, n);
  }
  bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  if (read_error) return DocWalker::kMalformed;
  // finish is called only when every byte was fed without an earlier verdict.
  if (st == DocWalker::kMore) st = w.finish();
  if (size) *size = total;
  if (digest) *digest = h;
  return st;
}

class ScanWalker : public DocWalker {
 public:
  explicit ScanWalker(GroupIndex& index) : index_(index) {}
  bool current_array = false, failed_array = false;

 protected:
  Mode member_mode(const std::string& key) override {
    // Only the first member of each list name counts, matched without regard to case; later
    // duplicates and all other members are skipped unbuilt.
    if (!seen_current_ && is_key(key, "currentFaceInfos")) {
      seen_current_ = true;
      which_ = 1;
      return kElements;
    }
    if (!seen_failed_ && is_key(key, "failedFaceInfos")) {
      seen_failed_ = true;
      which_ = 2;
      return kElements;
    }
    which_ = 0;
    return kSkip;
  }
  void on_list_begin(const std::string&) override {
    if (which_ == 1) current_array = true;
    if (which_ == 2) failed_array = true;
  }
  void on_element(const std::string&, cJSON* e) override {
    // The element is handed over by the walker; hold frees it on return.
    JsonPtr hold(e);
    const char* id = member_text(e, "faceId");
    const char* md5 = member_text(e, "faceMd5");
    // Elements arrive only for the two lists marked kElements, so which_ is 1 or 2 here.
    if (which_ == 1) index_.add_current(id, md5);
    else index_.add_failed(id, md5);
  }

 private:
  GroupIndex& index_;
  bool seen_current_ = false, seen_failed_ = false;
  int which_ = 0;
};

// What the journal says, by hashes, in sequence order.
struct Changes {
  FlatMap deletes;      // id -> current entries to take out (old entries, in order)
  FlatMap replaced;     // id -> sequence of its last addition
  FlatMap retried;      // pair -> sequence of its last removal from the failed list
  bool torn = false;
};

// One journal line: op, text. False at the end or at a line cut short.
bool next_line(FILE* f, std::string& line) {
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = ::getline(&buf, &cap, f);
  // A line is accepted only when it ends in a newline, so a last line cut short by a crash is
  // dropped and reading stops there; buf is allocated anew by each getline call.
  bool whole = n > 0 && buf[n - 1] == '\n';
  // A last line without its end was cut by a crash.
  if (whole) line.assign(buf, static_cast<size_t>(n - 1));
  std::free(buf);
  return whole;
}

bool read_header(FILE* f, int64_t* size, uint64_t* digest) {
  std::string line;
  if (!next_line(f, line)) return false;
  long long s = 0;
  unsigned long long d = 0;
  char name[32];
  // The scanned name, the literal 1 and the exact header prefix must all match; a torn or foreign
  // first line makes the journal unusable.
  if (std::sscanf(line.c_str(), "%31[a-z-] 1 %lld %llu", name, &s, &d) != 3 ||
      line.compare(0, sizeof kHeader - 1, kHeader) != 0) {
    return false;
  }
  *size = s;
  *digest = d;
  return true;
}

// Entry of a journal line: its id and digest hashes.
void entry_keys(const char* text, uint64_t* id, uint64_t* pair) {
  JsonPtr e(cJSON_Parse(text));
  if (!e) throw std::bad_alloc();  // written by cJSON itself: only memory can fail
  const char* i = member_text(e.get(), "faceId");
  *id = i ? text_hash(i) : 0;
  *pair = pair_hash(i, member_text(e.get(), "faceMd5"));
}

bool read_changes(const std::string& path, Changes& ch) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  int64_t s;
  uint64_t d;
  if (!read_header(f, &s, &d)) {
    std::fclose(f);
    return false;
  }
  std::string line;
  uint64_t seq = 0;
  while (next_line(f, line)) {
    // seq counts every whole line after the header, short ones too, so write_pending numbers the
    // lines the same way.
    ++seq;
    if (line.size() < 2) continue;
    const char* text = line.c_str() + 2;
    uint64_t id, pair;
    switch (line[0]) {
      case 'D': {
        JsonPtr v(cJSON_Parse(text));
        if (!v) throw std::bad_alloc();
        // Each 'D' line takes out one more old current entry of the id; n lines take out the id's
        // first n old entries.
        if (cJSON_IsString(v.get())) ++ch.deletes.at(text_hash(v->valuestring));
        break;
      }
      case 'C':
        entry_keys(text, &id, &pair);
        // Only the sequence of the id's last addition is kept. Entries without an id are never
        // replaced.
        if (id) ch.replaced.at(id) = seq;
        break;
      case 'E': {
        JsonPtr v(cJSON_Parse(text));
        if (!v) throw std::bad_alloc();
        const cJSON* a = cJSON_GetArrayItem(v.get(), 0);
        const cJSON* b = cJSON_GetArrayItem(v.get(), 1);
        // The retry's sequence decides which 'F' lines of the same pair it cancels: those before
        // it, not those after.
        if (cJSON_IsString(a) && cJSON_IsString(b)) ch.retried.at(pair_hash(a->valuestring, b->valuestring)) = seq;
        break;
      }
      default:
        break;
    }
  }
  std::fclose(f);
  return true;
}

// Appends the journal's entries of one list ('C' or 'F') that are still
// there at the end.
bool write_pending(FILE* out, const std::string& path, char op, const Changes& ch, bool& first) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  int64_t s;
  uint64_t d;
  // The header was already checked by read_changes, so its result is not used; reading it only
  // skips the line.
  read_header(f, &s, &d);
  std::string line;
  uint64_t seq = 0;
  bool ok = true;
  while (ok && next_line(f, line)) {
    ++seq;
    if (line.size() < 2 || line[0] != op) continue;
    uint64_t id, pair;
    entry_keys(line.c_str() + 2, &id, &pair);
    if (op == 'C') {
      const uint64_t* r = id ? ch.replaced.find(id) : nullptr;
      if (r && *r > seq) continue;
    } else {
      const uint64_t* r = pair ? ch.retried.find(pair) : nullptr;
      if (r && *r > seq) continue;
    }
    // first is shared with the caller, so these entries continue the array it already began, with
    // commas only between elements.
    if (!first) ok = std::fputc(',', out) != EOF;
    first = false;
    ok = ok && std::fwrite(line.data() + 2, 1, line.size() - 2, out) == line.size() - 2;
  }
  std::fclose(f);
  return ok;
}

// Writes the merged group file while walking the old one.
class MergeWalker : public DocWalker {
 public:
  MergeWalker(FILE* out, const std::string& journal, Changes& ch) : out_(out), journal_(journal), ch_(ch) {}
  bool ok = true;
  bool end() {
    // An old file with no members still gets its opening brace.
    if (first_member_) put("{");
    put("}");
    return ok;
  }

 protected:
  Mode member_mode(const std::string& key) override {
    which_ = 0;
    if (!seen_current_ && is_key(key, "currentFaceInfos")) {
      seen_current_ = true;
      which_ = 1;
      return kElements;
    }
    if (!seen_failed_ && is_key(key, "failedFaceInfos")) {
      seen_failed_ = true;
      which_ = 2;
      return kElements;
    }
    // Every other member is parsed whole and printed back unchanged through on_member.
    return kValue;
  }
  void on_member(const std::string& key, cJSON* value) override {
    JsonPtr hold(value);
    CharPtr text = print_json(value);
    if (!text) throw std::bad_alloc();
    member(key);
    put(text.get());
  }
  void on_list_begin(const std::string& key) override {
    member(key);
    put("[");
    first_element_ = true;
  }
  void on_element(const std::string&, cJSON* e) override {
    JsonPtr hold(e);
    const char* id = member_text(e, "faceId");
    const char* md5 = member_text(e, "faceMd5");
    if (which_ == 1 && id) {
      uint64_t k = text_hash(id);
      if (uint64_t* n = ch_.deletes.find(k)) {
        // With n 'D' lines, the id's first n old entries in file order are dropped.
        if (*n > 0) {
          --*n;
          return;
        }
      }
      if (ch_.replaced.find(k)) return;  // every addition comes after the old entries
    }
    if (which_ == 2) {
      uint64_t p = pair_hash(id, md5);
      // Any retry cancels an old failed entry of the pair, since every journal line comes after
      // the old file.
      if (p && ch_.retried.find(p)) return;
    }
    CharPtr text = print_json(e);
    if (!text) throw std::bad_alloc();
    if (!first_element_) put(",");
    first_element_ = false;
    put(text.get());
  }
  void on_list_end(const std::string&) override {
    // The journal's surviving entries go at the end of the list; first_element_ tells
    // write_pending whether a comma is needed.
    ok = ok && write_pending(out_, journal_, which_ == 1 ? 'C' : 'F', ch_, first_element_);
    put("]");
  }

 private:
  void member(const std::string& key) {
    std::string k = printed_key(key);
    // An empty result is taken as a failed allocation.
    if (k.empty()) throw std::bad_alloc();
    put(first_member_ ? "{" : ",");
    first_member_ = false;
    put(k.c_str());
    put(":");
  }
  // Once a write fails, ok stays false and later writes are skipped.
  void put(const char* s) { ok = ok && std::fputs(s, out_) != EOF; }

  FILE* out_;
  const std::string& journal_;
  Changes& ch_;
  bool first_member_ = true, first_element_ = true;
  bool seen_current_ = false, seen_failed_ = false;
  int which_ = 0;
};

}  // namespace

std::string journal_path(const std::string& group_path) {
  size_t slash = group_path.find_last_of('/');
  // For example, "/data/s_1" gives "/data/.jnl_s_1", and "s_1" gives "./.jnl_s_1".
  std::string dir = slash == std::string::npos ? "." : group_path.substr(0, slash);
  std::string base = slash == std::string::npos ? group_path : group_path.substr(slash + 1);
  return dir + "/" + kJournalPrefix + base;
}

bool file_digest(const std::string& path, int64_t* size, uint64_t* digest) {
  *size = -1;
  *digest = 0;
  // A missing file is no error: size stays -1 and digest 0.
  if (::access(path.c_str(), F_OK) != 0) return true;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[16384];
  uint64_t h = 0xcbf29ce484222325ULL;
  int64_t total = 0;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    total += static_cast<int64_t>(n);
    for (size_t i = 0; i < n; ++i) {
      h ^= static_cast<unsigned char>(buf[i]);
      h *= 0x100000001b3ULL;
    }
  }
  bool ok = !std::ferror(f);
  std::fclose(f);
  *size = total;
  *digest = h;
  return ok;
}

Journal::~Journal() {
  if (f_) std::fclose(f_);
}

bool Journal::open(const std::string& path, int64_t base_size, uint64_t base_digest) {
  path_ = path;
  // "wb" truncates any journal already at the path.
  f_ = std::fopen(path.c_str(), "wb");
  ok_ = f_ != nullptr;
  if (ok_) {
    ok_ = std::fprintf(f_, "%s %lld %llu\n", kHeader, static_cast<long long>(base_size),
                       static_cast<unsigned long long>(base_digest)) > 0;
  }
  // The header is made durable before any change is recorded.
  return ok_ && checkpoint();
}

bool Journal::line(char op, const std::string& text) {
  if (!ok_) return false;
  // ok_ is sticky: after one failed write, all later lines and checkpoints fail too.
  ok_ = std::fputc(op, f_) != EOF && std::fputc(' ', f_) != EOF &&
        std::fwrite(text.data(), 1, text.size(), f_) == text.size() && std::fputc('\n', f_) != EOF;
  return ok_;
}

std::string Journal::text_of(const cJSON* entry) {
  CharPtr t = print_json(entry);
  if (!t) throw std::bad_alloc();
  return t.get();
}

std::string Journal::quoted(const char* text) {
  std::string q = printed_key(text);
  if (q.empty()) throw std::bad_alloc();
  return q;
}

std::string Journal::retried_text_of(const char* face_id, const char* md5) {
  // Two quoted strings in a JSON array, the form read_changes parses for 'E'.
  return "[" + quoted(face_id) + "," + quoted(md5) + "]";
}

bool Journal::deleted(const char* face_id) { return line('D', quoted(face_id)); }
bool Journal::added(const cJSON* entry) { return line('C', text_of(entry)); }
bool Journal::failed(const cJSON* entry) { return line('F', text_of(entry)); }
bool Journal::retried(const char* face_id, const char* md5) { return line('E', retried_text_of(face_id, md5)); }

bool Journal::checkpoint() {
  if (!ok_) return false;
  // fflush hands the buffered lines to the system, and fdatasync puts them on the disk.
  ok_ = std::fflush(f_) == 0 && ::fdatasync(fileno(f_)) == 0;
  return ok_;
}

bool Journal::close() {
  bool ok = checkpoint();
  // The file is closed even when the checkpoint failed; f_ is cleared so the destructor does not
  // close it again.
  if (f_) ok = std::fclose(f_) == 0 && ok;
  f_ = nullptr;
  return ok;
}

Scan scan_group_file(const std::string& path, GroupIndex& index, int64_t* size, uint64_t* digest) {
  struct stat st;
  // An empty file is treated like a missing one.
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return Scan::kUnreadable;
  ScanWalker w(index);
  DocWalker::Status s = walk_file(path, w, size, digest);
  if (s == DocWalker::kNoMemory) return Scan::kNoMemory;
  if (s != DocWalker::kDone) {
    // A failed walk of a file that can still be opened for reading means malformed content;
    // otherwise the file could not be read.
    return ::access(path.c_str(), R_OK) == 0 ? Scan::kMalformed : Scan::kUnreadable;
  }
  if (!w.top_is_object() || !w.current_array || !w.failed_array) return Scan::kMalformed;
  return Scan::kTree;
}

Merge merge_journal(const std::string& group_path, const std::string& group_id) {
  const std::string jpath = journal_path(group_path);
  FILE* jf = std::fopen(jpath.c_str(), "rb");
  // No journal means nothing to merge.
  if (!jf) return Merge::kStale;
  int64_t jsize;
  uint64_t jdigest;
  bool header = read_header(jf, &jsize, &jdigest);
  std::fclose(jf);
  int64_t size;
  uint64_t digest;
  // A header that cannot be read makes the journal worthless, so it is removed.
  if (!header) {
    ::unlink(jpath.c_str());
    return Merge::kStale;
  }
  if (!file_digest(group_path, &size, &digest)) return Merge::kFailed;
  // The group file must be byte for byte the one the journal was opened against. If a merge
  // replaced the file but stopped before removing the journal, the digests differ, and the journal
  // is dropped instead of being applied twice.
  if (size != jsize || digest != jdigest) {
    MV_LOGI("sync face pic journal %s was merged before, dropped\r\n", jpath.c_str());
    ::unlink(jpath.c_str());
    return Merge::kStale;
  }
  try {
    Changes ch;
    if (!read_changes(jpath, ch)) return Merge::kFailed;
    int ret = save_group_file_stream(group_path.c_str(), [&](FILE* out) {
      // With size < 0 there is still no group file, so both lists come only from the journal; the
      // members are written in the order Create_emptyJson adds them.
      if (size < 0) {
        // No file yet: the layout of a new group file.
        bool first = true;
        bool ok = std::fputs("{\"failedFaceInfos\":[", out) != EOF && write_pending(out, jpath, 'F', ch, first);
        first = true;
        ok = ok && std::fputs("],\"addFaceInfos\":[],\"currentFaceInfos\":[", out) != EOF &&
             write_pending(out, jpath, 'C', ch, first);
        ok = ok && std::fprintf(out, "],\"groupId\":%s,\"isCleanAll\":\"\",\"isCleanAllGroup\":\"\"}",
                                printed_key(group_id).c_str()) > 0;
        return ok;
      }
      MergeWalker w(out, jpath, ch);
      // A group file that cannot be walked to the end fails the save, which leaves the old file in
      // place.
      if (walk_file(group_path, w) != DocWalker::kDone) return false;
      return w.end();
    });
    if (ret != 0) return Merge::kFailed;
  } catch (const std::bad_alloc&) {
    return Merge::kNoMemory;
  }
  ::unlink(jpath.c_str());
  // This point is reached only after the new file is in place; if the journal is not removed, the
  // digest check drops it on the next merge.
  return Merge::kSaved;
}

namespace {
class CurrentWalker : public DocWalker {
 public:
  CurrentWalker(bool (*fn)(cJSON*, void*), void* user) : fn_(fn), user_(user) {}

 protected:
  Mode member_mode(const std::string& key) override {
    // Only the first currentFaceInfos member is walked; everything else is skipped.
    if (seen_ || !is_key(key, "currentFaceInfos")) return kSkip;
    seen_ = true;
    return kElements;
  }
  void on_element(const std::string&, cJSON* e) override {
    JsonPtr hold(e);
    // The walk stops when fn returns false; hold frees the entry either way, so fn must not keep
    // it.
    if (!fn_(e, user_)) stop();
  }

 private:
  bool (*fn_)(cJSON*, void*);
  void* user_;
  bool seen_ = false;
};
}  // namespace

bool for_each_current(const std::string& path, bool (*fn)(cJSON* entry, void* user), void* user) {
  CurrentWalker w(fn, user);
  DocWalker::Status s = walk_file(path, w);
  // A walk stopped by fn still counts as success.
  return s == DocWalker::kDone || s == DocWalker::kStopped;
}

}  // namespace kivu
