// Work queue: a ring of items, one worker thread, blocking or evicting appends.
#include "work_queue.h"
#include "vexa_print.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

struct work_queue {
    char name[65] = {};
    int32_t max_count = 0;
    bool stop = false;
    int32_t read_pos = 0;
    int32_t write_pos = 0;
    int32_t pending = 0;    // queued, not yet taken
    bool in_hand = false;   // the worker runs an item; its slot is freed after
    int32_t producers = 0;  // appends in progress, waited for by deinit
    std::mutex lock;
    std::condition_variable items_cv;  // pending > 0 or stop
    std::condition_variable slots_cv;  // a slot freed, stop, or producers left
    std::vector<work_item_t> items;
    std::thread thread;

    bool full() const { return pending + (in_hand ? 1 : 0) >= max_count; }

    void push(const work_item_t& item) {
        items[write_pos] = item;
        write_pos = (write_pos + 1) % max_count;
        ++pending;
    }

    work_item_t pop() {
        work_item_t item = items[read_pos];
        read_pos = (read_pos + 1) % max_count;
        --pending;
        return item;
    }

    void run() {
        std::unique_lock<std::mutex> lk(lock);
        for (;;) {
            items_cv.wait(lk, [this] { return stop || pending > 0; });
            if (stop) return;
            work_item_t item = pop();
            in_hand = true;
            lk.unlock();
            if (item.handler(item.arg) == 0) {
                if (item.on_success) item.on_success(item.success_arg);
            } else if (item.on_failure) {
                item.on_failure(item.failure_arg);
            }
            lk.lock();
            in_hand = false;
            slots_cv.notify_all();
        }
    }
};

namespace {

bool valid(const work_queue_t* q, const work_item_t* item) {
    return q != nullptr && item != nullptr && item->handler != nullptr;
}

// Counts an append in progress so deinit does not free the queue under it.
class ProducerScope {
 public:
    ProducerScope(work_queue_t* q, std::unique_lock<std::mutex>& lk) : q_(q), lk_(lk) {
        ++q_->producers;
    }
    ~ProducerScope() {
        if (!lk_.owns_lock()) lk_.lock();
        if (--q_->producers == 0 && q_->stop) q_->slots_cv.notify_all();
    }

 private:
    work_queue_t* q_;
    std::unique_lock<std::mutex>& lk_;
};

}  // namespace

extern "C" {

work_queue_t* init_work_queue(const char* name, int32_t max_count) {
    if (name == nullptr || name[0] == '\0' || max_count <= 1) {
        vexa_printf("work name must not be null and work max count must > 10\n");
        return nullptr;
    }
    work_queue_t* q = new (std::nothrow) work_queue_t;
    if (q == nullptr) {
        vexa_printf("malloc for work_queue_t error.\n");
        return nullptr;
    }
    std::snprintf(q->name, sizeof(q->name), "%s", name);
    q->max_count = max_count;
    try {
        q->items.assign(static_cast<size_t>(max_count), work_item_t{});
    } catch (...) {
        vexa_printf("malloc for work item error.\n");
        delete q;
        return nullptr;
    }
    try {
        q->thread = std::thread([q] { q->run(); });
    } catch (...) {
        delete q;
        return nullptr;
    }
    vexa_printf("init work queue for %s done\n", q->name);
    return q;
}

int append_new_work_item(work_queue_t* queue, const work_item_t* item) {
    if (!valid(queue, item)) return -1;
    std::unique_lock<std::mutex> lk(queue->lock);
    ProducerScope scope(queue, lk);
    queue->slots_cv.wait(lk, [queue] { return queue->stop || !queue->full(); });
    if (queue->stop) return -2;
    queue->push(*item);
    queue->items_cv.notify_one();
    return 0;
}

int append_new_work_item_force(work_queue_t* queue, const work_item_t* item) {
    if (!valid(queue, item)) return -1;
    std::unique_lock<std::mutex> lk(queue->lock);
    ProducerScope scope(queue, lk);
    if (queue->stop) return -2;
    bool evicted = false;
    work_item_t oldest{};
    // Full means at least one pending item: capacity >= 2, at most one in hand.
    if (queue->full()) {
        oldest = queue->pop();
        evicted = true;
    }
    queue->push(*item);
    queue->items_cv.notify_one();
    // The dropped item's callback runs without the lock, so it may append.
    lk.unlock();
    if (evicted && oldest.on_failure) oldest.on_failure(oldest.failure_arg);
    return 0;
}

int deinit_work_queue(work_queue_t* queue) {
    if (queue == nullptr) return 0;
    // From its own worker the queue would join itself and be freed under the
    // running handler.
    if (queue->thread.get_id() == std::this_thread::get_id()) {
        vexa_printf("deinit work queue %s from its own worker refused\n", queue->name);
        return -1;
    }
    {
        std::unique_lock<std::mutex> lk(queue->lock);
        queue->stop = true;
        queue->items_cv.notify_all();
        queue->slots_cv.notify_all();
    }
    if (queue->thread.joinable()) queue->thread.join();
    {
        std::unique_lock<std::mutex> lk(queue->lock);
        queue->slots_cv.wait(lk, [queue] { return queue->producers == 0; });
    }
    delete queue;
    return 0;
}

}  // extern "C"
