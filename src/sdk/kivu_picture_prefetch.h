// Face pictures of a sync, fetched ahead of the face being applied.
#pragma once

#include <cjson/cJSON.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "downloader.h"

namespace kivu {

// One download over a worker's connection record; http_download_on, or a
// stand-in in tests.
using FetchFn = std::function<int(http_conn_t* conn, const char* url, download_chunk_t* chunk)>;

// The pictures of a list of add items, downloaded ahead of the item being
// applied by up to `parallel` worker threads at once, each over its own
// kept-alive connection, and handed over in list order on the calling thread.
//
// Memory: at most 2 x parallel pictures are held at once (asked ahead and
// not yet handed over, the one handed over included), so about
// 2 x parallel x the largest picture, plus one connection record with its TLS
// buffers (about 60 KiB) per worker. Twice as many as run at once, so that
// the workers go on while the item at the head is slow, as long as the
// callbacks keep up.
//
// parallel 1 asks nothing ahead: each picture is downloaded when its item is
// reached, on the calling thread over a new connection, as a plain
// http_download does.
//
// Items may be appended to the list while it is walked, and items before the
// one entered last but one may be freed.
//
// Used from one thread (the sync thread); the workers never call back.
class PicturePrefetch {
 public:
  // url_of(item): the URL the item's picture will be downloaded from, or
  // null when it needs none. It may name items that then download nothing
  // (their pictures are dropped), but it must name every item that get() is
  // later called for, with the same URL, or that item is downloaded late.
  using UrlOf = std::function<const char*(const cJSON*)>;

  PicturePrefetch(const cJSON* items, int parallel, UrlOf url_of, FetchFn fetch = http_download_on);
  // Waits for the downloads in progress, frees what was not handed over.
  ~PicturePrefetch();
  PicturePrefetch(const PicturePrefetch&) = delete;
  PicturePrefetch& operator=(const PicturePrefetch&) = delete;

  // Moves on to the next item of the list (call it for every item, in
  // order): pictures of earlier items that were not taken are dropped, and
  // those of the following items are asked for, up to 2 x parallel.
  void enter();
  // The picture of the item last entered, downloaded from url, into chunk:
  // 0 or -1 as http_download.
  int get(const char* url, download_chunk_t* chunk);

  // Downloads asked ahead so far.
  size_t asked() const { return asked_; }

 private:
  struct Ticket;
  using TicketPtr = std::shared_ptr<Ticket>;

  void ask(size_t index, const char* url);
  void release(const TicketPtr& t);
  void start_worker();
  void work();

  const size_t parallel_;
  const size_t window_;  // pictures held at most
  const UrlOf url_of_;
  const FetchFn fetch_;
  const cJSON* items_;
  const cJSON* cursor_;     // next item to look ahead at
  const cJSON* last_ = nullptr;  // item looked at last, so items appended later are found
  size_t cursor_index_ = 0;
  size_t current_ = 0;      // 1 + index of the item entered last
  size_t asked_ = 0;
  std::deque<TicketPtr> ahead_;  // asked, not yet handed over; in list order

  std::mutex mu_;  // guards what follows and every Ticket's state
  std::condition_variable work_cv_, done_cv_;
  std::deque<TicketPtr> queue_;  // waiting for a worker
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kivu
