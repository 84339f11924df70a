/* A stand-in for the D&R console control library, for tests. It exports the
 * library's functions (the nine the program needs and two of the others) and
 * test hooks: events are queued by the test and delivered by the library's
 * own thread, as the real library does; every call is recorded as a line of
 * text. Unregistering does not wait for a callback in progress (the caller
 * has to), closing ends the event thread. Built in two forms: complete, and
 * with FAKE_AIRLITE_INCOMPLETE without airlite_remote_cue. */
#include "Protocols/Airlite/AirliteLibrary.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))
/* The largest payload fake_airlite_emit accepts. */
#define MAX_EVENT_DATA 64
/* Capacity of each link's ring of pending events. */
#define MAX_QUEUED 256
/* Size of the call record, terminator included. */
#define CALLS_SIZE 65536

/* One pending event; its payload is copied in, so the caller's buffer need not outlive the emit. */
struct queued_event {
  int32_t code;
  size_t size;
  unsigned char data[MAX_EVENT_DATA];
};

/* Per-open state guarded by lock. changed wakes the event thread on a new event, stop, storm or
   registration, and wakes fake_airlite_wait_idle when a delivery ends. */
struct fake_link {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  pthread_t thread;
  int stop;
  airlite_callback callback;
  void* user_data;
  struct queued_event queue[MAX_QUEUED];
  /* head is the oldest pending event and count events follow it, wrapping at MAX_QUEUED. */
  size_t head, count;
  int busy; /* a callback runs */
};

/* g_lock is only ever taken alone or while a link's lock is held, never the other way round, so
   the two locks cannot deadlock. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER; /* the globals below */
static char g_calls[CALLS_SIZE];
static size_t g_calls_length;
static int g_fail_open;
static int g_storm;
static long g_delivered;
/* The most recent open, which every test hook acts on; it is cleared when that link closes. */
static struct fake_link* g_last_link;

static void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
#include <stdarg.h>
/* Formats into a 256-byte line, truncating longer text, then appends it with a newline under
   g_lock so the record stays terminated. */
static void record(const char* format, ...)
{
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  pthread_mutex_lock(&g_lock);
  size_t length = strlen(line);
  /* Needs room for the line, its newline and the terminator; a line that does not fit is dropped. */
  if (g_calls_length + length + 1 < CALLS_SIZE) {
    memcpy(g_calls + g_calls_length, line, length);
    g_calls_length += length;
    g_calls[g_calls_length++] = '\n';
    g_calls[g_calls_length] = 0;
  }
  pthread_mutex_unlock(&g_lock);
}

static int storming(void)
{
  pthread_mutex_lock(&g_lock);
  int storm = g_storm;
  pthread_mutex_unlock(&g_lock);
  return storm;
}

static void* event_thread(void* arg)
{
  struct fake_link* link = arg;
  uint16_t storm_buttons = 0;
  pthread_mutex_lock(&link->lock);
  for (;;) {
    /* Sleeps until stopped, until an event is queued, or until storm is on with a callback
       registered. storming() takes g_lock inside the link lock. */
    while (!link->stop && link->count == 0 && !(storming() && link->callback))
      pthread_cond_wait(&link->changed, &link->lock);
    /* Stop is checked before the queue, so closing ends delivery even with events still pending. */
    if (link->stop) break;
    struct queued_event event;
    /* Queued events go first; storm events only fill an empty queue. */
    if (link->count > 0) {
      event = link->queue[link->head];
      link->head = (link->head + 1) % MAX_QUEUED;
      link->count--;
    } else {
      /* Each storm event flips bits 0 and 8, so 1a and 1b alternate between pressed and released
         and every event is a change. */
      storm_buttons ^= 0x0101;
      event.code = 34;
      event.size = sizeof storm_buttons;
      memcpy(event.data, &storm_buttons, sizeof storm_buttons);
    }
    /* The callback and its user data are read under the lock, and busy is set before the lock is
       released. The callback then runs unlocked, so unregister and emit do not block on it. */
    airlite_callback callback = link->callback;
    void* user_data = link->user_data;
    link->busy = 1;
    pthread_mutex_unlock(&link->lock);
    /* With no callback the event is dropped and not counted as delivered. */
    if (callback) {
      airlite_event record_ = {event.code, 0, event.data};
      callback(&record_, user_data);
      pthread_mutex_lock(&g_lock);
      g_delivered++;
      pthread_mutex_unlock(&g_lock);
    }
    pthread_mutex_lock(&link->lock);
    /* Clearing busy and broadcasting wakes a waiter in fake_airlite_wait_idle. */
    link->busy = 0;
    pthread_cond_broadcast(&link->changed);
  }
  pthread_mutex_unlock(&link->lock);
  return NULL;
}

EXPORT airlite_handle airlite_open(const char* host, uint16_t receive_port, uint16_t send_port)
{
  /* Recorded before the failure check, so a failed open still appears in the record. */
  record("open %s %u %u", host, (unsigned)receive_port, (unsigned)send_port);
  pthread_mutex_lock(&g_lock);
  int fail = g_fail_open;
  pthread_mutex_unlock(&g_lock);
  if (fail) return NULL;
  /* calloc zeroes the link: not stopped, no callback, empty queue, not busy. */
  struct fake_link* link = calloc(1, sizeof *link);
  pthread_mutex_init(&link->lock, NULL);
  pthread_cond_init(&link->changed, NULL);
  pthread_create(&link->thread, NULL, event_thread, link);
  pthread_mutex_lock(&g_lock);
  g_last_link = link;
  pthread_mutex_unlock(&g_lock);
  return link;
}

EXPORT void airlite_close(airlite_handle handle)
{
  struct fake_link* link = handle;
  record("close");
  /* Sets stop, then joins the thread before freeing the link, so no callback from this link runs
     after close returns. */
  pthread_mutex_lock(&link->lock);
  link->stop = 1;
  pthread_cond_broadcast(&link->changed);
  pthread_mutex_unlock(&link->lock);
  pthread_join(link->thread, NULL);
  pthread_mutex_lock(&g_lock);
  /* Forgets the link only if it is still the latest, leaving a newer open in place. */
  if (g_last_link == link) g_last_link = NULL;
  pthread_mutex_unlock(&g_lock);
  pthread_cond_destroy(&link->changed);
  pthread_mutex_destroy(&link->lock);
  free(link);
}

EXPORT void airlite_register_callback(airlite_handle handle, airlite_callback callback, void* user_data)
{
  struct fake_link* link = handle;
  record("register");
  pthread_mutex_lock(&link->lock);
  link->callback = callback;
  link->user_data = user_data;
  /* Wakes the thread so that, with storm on, delivery starts to the new callback. */
  pthread_cond_broadcast(&link->changed);
  pthread_mutex_unlock(&link->lock);
}

EXPORT void airlite_unregister_callback(airlite_handle handle)
{
  struct fake_link* link = handle;
  record("unregister");
  pthread_mutex_lock(&link->lock);
  link->callback = NULL;
  link->user_data = NULL;
  pthread_mutex_unlock(&link->lock);
}

EXPORT void airlite_ctrl_led(airlite_handle handle, int32_t button, int32_t colour)
{
  (void)handle;
  /* The control functions only record their arguments; the handle is ignored. */
  record("ctrl_led %d %d", button, colour);
}

EXPORT void airlite_ctrl_led_blink(airlite_handle handle, int32_t button, int32_t colour1, int32_t colour2,
                                   int32_t speed)
{
  (void)handle;
  record("ctrl_led_blink %d %d %d %d", button, colour1, colour2, speed);
}

EXPORT void airlite_remote_on(airlite_handle handle, int32_t channel, int32_t on)
{
  (void)handle;
  record("remote_on %d %d", channel, on);
}

#ifndef FAKE_AIRLITE_INCOMPLETE
EXPORT void airlite_remote_cue(airlite_handle handle, int32_t channel, int32_t on)
{
  (void)handle;
  record("remote_cue %d %d", channel, on);
}
#endif

EXPORT void airlite_remote_non_stop(airlite_handle handle, int32_t on)
{
  (void)handle;
  record("remote_non_stop %d", on);
}

EXPORT const char* airlite_library_version(void)
{
  return "fake";
}

EXPORT int airlite_get_last_error(void)
{
  return 0;
}

/* --- test hooks --- */

/* Queues an event for the last opened link; 0 when there is none. */
EXPORT int fake_airlite_emit(int32_t code, const void* data, size_t size)
{
  pthread_mutex_lock(&g_lock);
  struct fake_link* link = g_last_link;
  pthread_mutex_unlock(&g_lock);
  /* Returns 0 when no link is open or the payload is over MAX_EVENT_DATA. */
  if (!link || size > MAX_EVENT_DATA) return 0;
  pthread_mutex_lock(&link->lock);
  int queued = link->count < MAX_QUEUED;
  if (queued) {
    /* The slot after the last pending one: with head 250 and 10 pending it is (250 + 10) % 256 =
       4. */
    struct queued_event* event = &link->queue[(link->head + link->count) % MAX_QUEUED];
    event->code = code;
    event->size = size;
    memcpy(event->data, data, size);
    link->count++;
    pthread_cond_broadcast(&link->changed);
  }
  pthread_mutex_unlock(&link->lock);
  return queued;
}

/* Waits until the last opened link has delivered every queued event. */
EXPORT void fake_airlite_wait_idle(void)
{
  pthread_mutex_lock(&g_lock);
  struct fake_link* link = g_last_link;
  pthread_mutex_unlock(&g_lock);
  if (!link) return;
  /* Returns once the queue is empty and no callback is running. */
  pthread_mutex_lock(&link->lock);
  while (link->count > 0 || link->busy) pthread_cond_wait(&link->changed, &link->lock);
  pthread_mutex_unlock(&link->lock);
}

/* While on, the event thread delivers button events without pause. */
EXPORT void fake_airlite_storm(int on)
{
  pthread_mutex_lock(&g_lock);
  /* Sets the flag, then wakes the latest link so its thread checks storming() again. */
  g_storm = on;
  struct fake_link* link = g_last_link;
  pthread_mutex_unlock(&g_lock);
  if (!link) return;
  pthread_mutex_lock(&link->lock);
  pthread_cond_broadcast(&link->changed);
  pthread_mutex_unlock(&link->lock);
}

EXPORT long fake_airlite_delivered(void)
{
  pthread_mutex_lock(&g_lock);
  long delivered = g_delivered;
  pthread_mutex_unlock(&g_lock);
  return delivered;
}

EXPORT void fake_airlite_fail_open(int fail)
{
  pthread_mutex_lock(&g_lock);
  g_fail_open = fail;
  pthread_mutex_unlock(&g_lock);
}

/* The recorded calls, one line each, since the last clear. */
EXPORT size_t fake_airlite_calls(char* buffer, size_t size)
{
  pthread_mutex_lock(&g_lock);
  /* Copies at most size - 1 bytes so the terminator fits, and returns the length copied. */
  size_t length = g_calls_length < size ? g_calls_length : size - 1;
  memcpy(buffer, g_calls, length);
  buffer[length] = 0;
  pthread_mutex_unlock(&g_lock);
  return length;
}

EXPORT void fake_airlite_clear_calls(void)
{
  pthread_mutex_lock(&g_lock);
  /* Empties the record; links, the storm flag and the delivery count are left as they are. */
  g_calls_length = 0;
  g_calls[0] = 0;
  pthread_mutex_unlock(&g_lock);
}
