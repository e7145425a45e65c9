// JSON documents that grow with the face library (sync descriptions, group
// files), read with a push parser so that only one small value at a time is
// held as a cJSON tree.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace kivu {

// True on a thread while the JSON parser allocates. The parser does not
// survive an allocation that fails (it has no way to report one), so tests
// that make allocations fail leave these alone.
bool parser_allocating();

// True when the text holds one well-formed JSON value (trailing bytes after
// it allowed, as cJSON allows them). Tells a parse that failed for lack of
// memory from a text that is not JSON; needs only the parser's small state.
bool json_well_formed(const char* text, size_t len);

// Walks a document whose top level is an object, member by member, as cJSON
// would see it: keys are passed as they are (the subclass matches them
// without regard to case), values are built as small cJSON trees only where
// the subclass asks for them. A top level that is no object has no members.
class DocWalker {
 public:
  enum Mode {
    kSkip,      // not built, not counted
    kValue,     // built whole and handed to on_member
    kCount,     // direct children counted (on_counted), nothing built
    kElements,  // an array: each element built and handed to on_element;
                // any other value is handed to on_member
  };
  enum Status { kMore, kDone, kMalformed, kNoMemory, kStopped };

  DocWalker();
  virtual ~DocWalker();
  DocWalker(const DocWalker&) = delete;
  DocWalker& operator=(const DocWalker&) = delete;

  // Feeds the next bytes; kMore while the document goes on (or ended with
  // the bytes given), otherwise how it failed.
  Status feed(const char* data, size_t len);
  // After the last bytes: kDone or how it failed.
  Status finish();
  bool top_is_object() const { return top_object_; }
  // Asks the walk to end (from a callback): feed then returns kStopped.
  void stop() { stop_ = true; }

 protected:
  virtual Mode member_mode(const std::string& key) = 0;
  // Takes ownership of value.
  virtual void on_member(const std::string& /*key*/, cJSON* value) { cJSON_Delete(value); }
  virtual void on_counted(const std::string& /*key*/, long /*children*/, bool /*is_array*/) {}
  virtual void on_list_begin(const std::string& /*key*/) {}
  // Takes ownership of element.
  virtual void on_element(const std::string& /*key*/, cJSON* element) { cJSON_Delete(element); }
  virtual void on_list_end(const std::string& /*key*/) {}

 public:
  // yajl callbacks (internal).
  int ev_scalar(cJSON* v);
  int ev_start(bool is_map);
  int ev_key(const unsigned char* k, size_t len);
  int ev_end();
  int ev_no_memory() { return out_of_memory() ? 1 : 0; }

 private:
  bool out_of_memory() { no_memory_ = true; return false; }
  bool add_built(cJSON* v);
  void deliver(cJSON* v);

  void* handle_ = nullptr;
  int depth_ = 0;              // open containers
  bool top_seen_ = false;
  bool top_object_ = false;
  std::string key_;            // member of the top level being read
  Mode mode_ = kSkip;
  long count_ = 0;
  bool count_array_ = false;
  bool in_list_ = false;       // kElements over an array
  std::vector<cJSON*> stack_;  // containers of the value being built
  std::vector<std::string> keys_;  // pending key per object on the stack
  bool no_memory_ = false;
  bool stop_ = false;
};

// The elements of one top-level array member of a JSON file, read in order a
// few at a time.
class ListReader : private DocWalker {
 public:
  // name: the member, matched without regard to case; the first one counts.
  ListReader(const std::string& path, const char* name);
  ~ListReader() override;
  // The element at index i from the front of what is held (reading more as
  // needed), or NULL past the end.
  cJSON* peek(size_t i);
  // Drops the front element.
  void pop();
  // Hands the front element over (the caller frees it); NULL past the end.
  cJSON* take();
  // False when the file could not be read or parsed to its end.
  bool ok() const { return ok_; }
  bool no_memory() const { return no_memory_seen_; }

 private:
  Mode member_mode(const std::string& key) override;
  void on_element(const std::string& key, cJSON* element) override;
  bool read_more();

  FILE* file_ = nullptr;
  std::string name_;
  bool matched_ = false;
  bool eof_ = false;
  bool ok_ = true;
  bool no_memory_seen_ = false;
  std::deque<cJSON*> held_;
};

// Text of a key as cJSON prints it ("..." with its escapes); empty on no memory.
std::string printed_key(const std::string& key);

}  // namespace kivu
