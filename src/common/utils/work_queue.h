/** @file
 * Bounded FIFO of work items served by one worker thread. */
#ifndef MIROVA_WORK_QUEUE_H
#define MIROVA_WORK_QUEUE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** One queued piece of work. */
typedef struct {
    int (*handler)(void* arg);            /**< required; 0 = success */
    void* arg;  /**< handed to handler */
    void (*on_success)(void* success_arg); /**< optional */
    void* success_arg;  /**< handed to on_success */
    void (*on_failure)(void* failure_arg); /**< optional; also told when the item is evicted */
    void* failure_arg;  /**< handed to on_failure */
} work_item_t;

/** A bounded queue served by one worker thread (opaque). */
typedef struct work_queue work_queue_t;

/** name: non-empty (first 64 characters kept); max_count >= 2. NULL on error. */
work_queue_t* init_work_queue(const char* name, int32_t max_count);

/** Copies the item in; waits while the queue is full.
 * 0; -1 for a NULL queue, item or handler; -2 when the queue is stopping. */
int append_new_work_item(work_queue_t* queue, const work_item_t* item);

/** Never waits: on a full queue the oldest pending item is dropped and its
 * on_failure called (on this thread, after the new item is queued).
 * 0; -1 for a NULL queue, item or handler; -2 when the queue is stopping. */
int append_new_work_item_force(work_queue_t* queue, const work_item_t* item);

/** Stops the worker after the item in hand, discards pending items without
 * callbacks, wakes waiting producers (they get -2) and frees the queue.
 * 0 (also for NULL); -1, doing nothing, when called from the queue's own
 * worker (a handler or callback of this queue). */
int deinit_work_queue(work_queue_t* queue);

#ifdef __cplusplus
}
#endif

#endif /* MIROVA_WORK_QUEUE_H */
