// JSON that grows with the face library, read with a push parser.
#include "kivu_json_stream.h"

#include <strings.h>
#include <yajl/yajl_parse.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "kivu_sdk_util.h"

namespace kivu {

namespace {

// Set only for the length of a parser malloc or realloc call, and only on the calling thread;
// frees are not marked, since a free cannot fail.
thread_local bool t_parser_allocating = false;

struct Allocating {
  Allocating() { t_parser_allocating = true; }
  ~Allocating() { t_parser_allocating = false; }
};

void* parser_malloc(void*, size_t n) {
  Allocating a;
  return std::malloc(n);
}
void* parser_realloc(void*, void* p, size_t n) {
  Allocating a;
  return std::realloc(p, n);
}
void parser_free(void*, void* p) { std::free(p); }

// Passed to every yajl_alloc here, so all parser memory goes through the two marked calls; the
// context pointer is unused.
yajl_alloc_funcs kParserAlloc = {parser_malloc, parser_realloc, parser_free, nullptr};

DocWalker* walker(void* ctx) { return static_cast<DocWalker*>(ctx); }

// No exception may cross the parser (plain C): one ends the parse as a
// lack of memory.
template <typename F>
int guarded(void* ctx, F f) {
  // ev_no_memory records the shortage and returns 0, which makes yajl cancel the parse; feed or
  // finish then report kNoMemory.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return walker(ctx)->ev_no_memory();
  }
}

int cb_null(void* ctx) { return guarded(ctx, [&] { return walker(ctx)->ev_scalar(cJSON_CreateNull()); }); }
int cb_boolean(void* ctx, int v) {
  return guarded(ctx, [&] {
    cJSON* b = cJSON_CreateBool(v);
    // cJSON's parser gives true the integer value 1, and flags are read from it.
    if (b && v) b->valueint = 1;
    return walker(ctx)->ev_scalar(b);
  });
}
int cb_number(void* ctx, const char* text, size_t len) {
  return guarded(ctx, [&] {
    // As cJSON reads numbers: the text through strtod.
    char buf[64];
    size_t n = len < sizeof buf - 1 ? len : sizeof buf - 1;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    // A null result from cJSON_CreateNumber reaches add_built, which reports no memory. Example:
    // the text "1e3" of length 3 becomes 1000.
    return walker(ctx)->ev_scalar(cJSON_CreateNumber(std::strtod(buf, nullptr)));
  });
}
int cb_string(void* ctx, const unsigned char* s, size_t len) {
  return guarded(ctx, [&] {
    // cJSON texts end at their first zero byte.
    std::string text(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), len));
    return walker(ctx)->ev_scalar(cJSON_CreateString(text.c_str()));
  });
}
int cb_start_map(void* ctx) { return guarded(ctx, [&] { return walker(ctx)->ev_start(true); }); }
int cb_key(void* ctx, const unsigned char* k, size_t len) {
  return guarded(ctx, [&] { return walker(ctx)->ev_key(k, len); });
}
int cb_end(void* ctx) { return guarded(ctx, [&] { return walker(ctx)->ev_end(); }); }
int cb_start_array(void* ctx) { return guarded(ctx, [&] { return walker(ctx)->ev_start(false); }); }

yajl_alloc_funcs* parser_alloc() { return &kParserAlloc; }

// Field order of yajl_callbacks is null, boolean, integer, double, number, string, start map, key,
// end map, start array, end array. With the integer and double slots empty, yajl hands every
// number as text to cb_number, and cb_end serves both kinds of end.
const yajl_callbacks kCallbacks = {cb_null,      cb_boolean, nullptr, nullptr, cb_number, cb_string,
                                   cb_start_map, cb_key,     cb_end,  cb_start_array, cb_end};

}  // namespace

bool parser_allocating() { return t_parser_allocating; }

bool json_well_formed(const char* text, size_t len) {
  if (!text) return false;
  // No callbacks are given, so this parse only checks syntax and builds nothing.
  yajl_handle h = yajl_alloc(nullptr, parser_alloc(), nullptr);
  if (!h) return false;
  // cJSON checks no UTF-8 and stops after the first value.
  yajl_config(h, yajl_dont_validate_strings, 1);
  yajl_config(h, yajl_allow_trailing_garbage, 1);
  bool ok = yajl_parse(h, reinterpret_cast<const unsigned char*>(text), len) == yajl_status_ok &&
            yajl_complete_parse(h) == yajl_status_ok;
  yajl_free(h);
  return ok;
}

DocWalker::DocWalker() {
  // this becomes the callback context that walker() casts back in each callback.
  yajl_handle h = yajl_alloc(&kCallbacks, parser_alloc(), this);
  if (!h) throw std::bad_alloc();
  yajl_config(h, yajl_dont_validate_strings, 1);
  yajl_config(h, yajl_allow_trailing_garbage, 1);
  handle_ = h;
}

DocWalker::~DocWalker() {
  // Containers still open are not yet linked to their parents.
  for (cJSON* c : stack_) cJSON_Delete(c);
  yajl_free(static_cast<yajl_handle>(handle_));
}

DocWalker::Status DocWalker::feed(const char* data, size_t len) {
  // A callback that returns 0 makes yajl_parse return an error status, so the flags that callback
  // set tell which kind of end it was; a shortage outranks a stop.
  yajl_status st = yajl_parse(static_cast<yajl_handle>(handle_), reinterpret_cast<const unsigned char*>(data), len);
  if (st == yajl_status_ok) return kMore;
  if (no_memory_) return kNoMemory;
  if (stop_) return kStopped;
  return kMalformed;
}

DocWalker::Status DocWalker::finish() {
  yajl_status st = yajl_complete_parse(static_cast<yajl_handle>(handle_));
  if (st == yajl_status_ok) return kDone;
  if (no_memory_) return kNoMemory;
  if (stop_) return kStopped;
  return kMalformed;
}

// A finished value: into the container being built, or to the subclass.
bool DocWalker::add_built(cJSON* v) {
  if (!v) return out_of_memory();
  if (stack_.empty()) {
    // With nothing under construction, the value is a whole member value or a list element.
    // Returning !stop_ lets a stop() in the subclass callback end the parse.
    deliver(v);
    return !stop_;
  }
  cJSON* parent = stack_.back();
  if (cJSON_IsObject(parent)) {
    // cJSON_AddItemToObject copies the key.
    if (!cJSON_AddItemToObject(parent, keys_.back().c_str(), v)) {
      cJSON_Delete(v);
      return out_of_memory();
    }
  } else if (!cJSON_AddItemToArray(parent, v)) {
    cJSON_Delete(v);
    return out_of_memory();
  }
  return true;
}

void DocWalker::deliver(cJSON* v) {
  // in_list_ separates the elements of a kElements array from other member values, which go to
  // on_member.
  if (in_list_) {
    on_element(key_, v);
  } else {
    on_member(key_, v);
  }
}

int DocWalker::ev_scalar(cJSON* v) {
  if (stop_) return 0;
  if (!top_seen_) {  // a top level that is no object
    top_seen_ = true;
    cJSON_Delete(v);
    return 1;
  }
  // A scalar is built when it is inside a value under construction, is a whole kValue member, is a
  // non-array kElements member (delivered to on_member), or is an element of the list being read
  // (depth 2 with in_list_).
  if (!stack_.empty() || (depth_ == 1 && mode_ == kValue) || (depth_ == 1 && mode_ == kElements) ||
      (depth_ == 2 && in_list_)) {
    return add_built(v) ? 1 : 0;
  }
  // A scalar directly inside a counted container is one child. A scalar member under kCount is
  // reported at once as 0 children, not an array.
  if (depth_ == 2 && mode_ == kCount) ++count_;
  if (depth_ == 1 && mode_ == kCount && top_object_) on_counted(key_, 0, false);
  cJSON_Delete(v);
  return stop_ ? 0 : 1;
}

int DocWalker::ev_start(bool is_map) {
  if (stop_) return 0;
  if (!top_seen_) {
    top_seen_ = true;
    // Depth 1 is then inside the top object. A top array keeps top_object_ false, so nothing below
    // it is built.
    top_object_ = is_map;
    ++depth_;
    return 1;
  }
  bool build = !stack_.empty() || (depth_ == 1 && mode_ == kValue) ||
               (depth_ == 1 && mode_ == kElements && is_map) || (depth_ == 2 && in_list_);
  // The list array itself is never built: its elements arrive at depth 2 and are built one by one.
  if (depth_ == 1 && mode_ == kElements && !is_map && top_object_) {
    in_list_ = true;
    on_list_begin(key_);
    ++depth_;
    return stop_ ? 0 : 1;
  }
  // Counting starts at the member's container. A container at depth 2 counts as one child, and its
  // contents are not counted. Example: {"k":[1,{"a":2},3]} gives 3.
  if (depth_ == 1 && mode_ == kCount && top_object_) {
    count_ = 0;
    count_array_ = !is_map;
  } else if (depth_ == 2 && mode_ == kCount) {
    ++count_;
  }
  ++depth_;
  if (!build || !top_object_) return 1;
  cJSON* c = is_map ? cJSON_CreateObject() : cJSON_CreateArray();
  if (!c) return out_of_memory() ? 1 : 0;
  stack_.push_back(c);
  // Each container on the stack gets an empty key slot, which ev_key fills for objects.
  keys_.emplace_back();
  return 1;
}

int DocWalker::ev_key(const unsigned char* k, size_t len) {
  if (stop_) return 0;
  std::string key(reinterpret_cast<const char*>(k), strnlen(reinterpret_cast<const char*>(k), len));
  // Keys at depth 1 are top-level member names, and the subclass picks the mode for the value that
  // follows.
  if (depth_ == 1 && top_object_) {
    key_ = key;
    mode_ = member_mode(key_);
    in_list_ = false;
    return 1;
  }
  // Keys inside skipped values are dropped.
  if (!stack_.empty()) keys_.back() = key;
  return 1;
}

int DocWalker::ev_end() {
  if (stop_) return 0;
  --depth_;
  // A closed built container goes to its parent or, if it was the outermost, to deliver. depth_ 0
  // means the top object itself closed.
  if (!stack_.empty() && depth_ >= 1) {
    cJSON* done = stack_.back();
    stack_.pop_back();
    keys_.pop_back();
    return add_built(done) ? 1 : 0;
  }
  if (depth_ == 1 && in_list_) {
    in_list_ = false;
    on_list_end(key_);
  } else if (depth_ == 1 && mode_ == kCount) {
    // Reached when the counted member's container closes, so the count is complete.
    on_counted(key_, count_, count_array_);
  }
  return stop_ ? 0 : 1;
}

ListReader::ListReader(const std::string& path, const char* name) : name_(name) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) ok_ = false;
}

ListReader::~ListReader() {
  for (cJSON* e : held_) cJSON_Delete(e);
  if (file_) std::fclose(file_);
}

DocWalker::Mode ListReader::member_mode(const std::string& key) {
  // Once a member has matched, later members of the same name in any case are skipped.
  if (matched_ || strcasecmp(key.c_str(), name_.c_str()) != 0) return kSkip;
  matched_ = true;
  return kElements;
}

// held_ owns elements until pop, take or the destructor frees them.
void ListReader::on_element(const std::string&, cJSON* element) { held_.push_back(element); }

bool ListReader::read_more() {
  if (!file_ || eof_) return false;
  char buf[16384];
  // Reads 16 KiB at a time and returns as soon as held_ is non-empty, so held_ grows only by what
  // one chunk yields beyond what the caller kept.
  while (!eof_) {
    size_t n = std::fread(buf, 1, sizeof buf, file_);
    // An empty read means end of file or an error, and finish then checks that the document ended
    // properly.
    Status st = n > 0 ? feed(buf, n) : finish();
    if (n == 0) eof_ = true;
    if (st == kNoMemory) no_memory_seen_ = true;
    // Any failure ends reading for good, but elements already held are still handed out.
    if (st != kMore && st != kDone) {
      ok_ = false;
      eof_ = true;
    }
    if (n == 0 && std::ferror(file_)) ok_ = false;
    if (!held_.empty()) return true;
  }
  return !held_.empty();
}

cJSON* ListReader::peek(size_t i) {
  // Example: with one element held, peek(2) reads until three are held or the file ends.
  while (held_.size() <= i) {
    if (!read_more()) return nullptr;
  }
  return held_[i];
}

void ListReader::pop() {
  if (held_.empty()) return;
  cJSON_Delete(held_.front());
  held_.pop_front();
}

cJSON* ListReader::take() {
  cJSON* e = peek(0);
  // Ownership passes to the caller, so the element is only removed from held_, not deleted.
  if (e) held_.pop_front();
  return e;
}

std::string printed_key(const std::string& key) {
  // Printing a cJSON string gives its quoted, escaped form. Example: the key a"b gives "a\"b".
  JsonPtr s(cJSON_CreateString(key.c_str()));
  if (!s) return std::string();
  CharPtr text = print_json(s.get());
  return text ? std::string(text.get()) : std::string();
}

}  // namespace kivu
