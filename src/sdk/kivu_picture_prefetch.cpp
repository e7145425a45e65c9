// Pictures fetched ahead by worker threads over kept-alive connections and
// handed over in list order.
#include "kivu_picture_prefetch.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "mirova_log.h"

namespace kivu {

struct PicturePrefetch::Ticket {
  enum State { kQueued, kRunning, kDone, kDropped };
  size_t index;
  std::string url;
  State state = kQueued;
  int result = -1;
  download_chunk_t chunk{nullptr, 0};
};

PicturePrefetch::PicturePrefetch(const cJSON* items, int parallel, UrlOf url_of, FetchFn fetch)
    : parallel_(parallel > 1 ? static_cast<size_t>(parallel) : 1),
      window_(parallel_ > 1 ? 2 * parallel_ : 1),
      url_of_(std::move(url_of)),
      fetch_(fetch),
      items_(items),
      cursor_(items ? items->child : nullptr) {}

PicturePrefetch::~PicturePrefetch() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& w : workers_) w.join();
  // The workers are gone: every ticket's state is final.
  for (const auto& t : ahead_) free(t->chunk.memory);
}

void PicturePrefetch::enter() {
  ++current_;
  while (!ahead_.empty() && ahead_.front()->index + 1 < current_) {
    release(ahead_.front());
    ahead_.pop_front();
  }
  // Whenever the window is full the cursor is past every ticket in it, so
  // it never falls behind the item entered.
  if (!cursor_) cursor_ = last_ ? last_->next : (items_ ? items_->child : nullptr);
  while (window_ > 1 && ahead_.size() < window_ && cursor_) {
    const char* url = url_of_(cursor_);
    if (url) ask(cursor_index_, url);
    last_ = cursor_;
    cursor_ = cursor_->next;
    ++cursor_index_;
  }
}

int PicturePrefetch::get(const char* url, download_chunk_t* chunk) {
  if (!ahead_.empty() && ahead_.front()->index + 1 == current_) {
    TicketPtr t = ahead_.front();
    ahead_.pop_front();
    if (t->url == url) {
      std::unique_lock<std::mutex> lock(mu_);
      done_cv_.wait(lock, [&] { return t->state == Ticket::kDone; });
      *chunk = t->chunk;
      t->chunk = download_chunk_t{nullptr, 0};
      return t->result;
    }
    release(t);
  }
  // Nothing asked ahead: a download of its own, as a plain http_download.
  http_conn_t conn;
  http_init(&conn, 1);
  int ret = fetch_(&conn, url, chunk);
  http_close(&conn);
  return ret;
}

void PicturePrefetch::ask(size_t index, const char* url) {
  auto t = std::make_shared<Ticket>();
  t->index = index;
  t->url = url;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(t);
    // Idle workers that were woken have not yet taken their tickets: one
    // more is needed only when the queue outgrows them.
    if (queue_.size() > idle_ && workers_.size() < parallel_) start_worker();
    if (workers_.empty()) {
      // Without any worker the item is downloaded when it is reached.
      queue_.pop_back();
      return;
    }
  }
  work_cv_.notify_one();
  ahead_.push_back(t);
  ++asked_;
}

// Gives up a ticket whose picture is not wanted. A download in progress is
// waited for, so that no more than the window is ever held.
void PicturePrefetch::release(const TicketPtr& t) {
  std::unique_lock<std::mutex> lock(mu_);
  if (t->state == Ticket::kQueued) {
    t->state = Ticket::kDropped;
    return;
  }
  done_cv_.wait(lock, [&] { return t->state == Ticket::kDone; });
  free(t->chunk.memory);
  t->chunk = download_chunk_t{nullptr, 0};
}

// Called with mu_ held.
void PicturePrefetch::start_worker() {
  try {
    workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    MV_LOGW("picture prefetch: no thread, %d worker(s) go on\r\n", static_cast<int>(workers_.size()));
  }
}

void PicturePrefetch::work() {
  // About 12 KiB, kept from one download to the next so that its connection
  // is used again.
  http_conn_t conn;
  http_init(&conn, 1);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) break;
    TicketPtr t = queue_.front();
    queue_.pop_front();
    if (t->state == Ticket::kDropped) continue;
    t->state = Ticket::kRunning;
    lock.unlock();
    download_chunk_t chunk{nullptr, 0};
    int result = fetch_(&conn, t->url.c_str(), &chunk);
    // Not held while idle when the next download could not use it anyway.
    if (!http_reusable(&conn)) http_close(&conn);
    lock.lock();
    t->result = result;
    t->chunk = chunk;
    t->state = Ticket::kDone;
    done_cv_.notify_all();
  }
  lock.unlock();
  http_close(&conn);
}

}  // namespace kivu
