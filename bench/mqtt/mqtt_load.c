/* Load generator and meter of the MQTT benchmark: publishes numbered,
 * time-stamped messages on one topic and waits for them on another (where a
 * relay, or a rule of the program, puts them back), then prints the count
 * received, the loss, latency percentiles and the rate.
 *
 *   ordalink_mqtt_load <broker uri> <out topic> <back topic> <count> <rate/s | 0> [window] [back broker uri]
 *
 * Rate 0 is flat out: as fast as the road takes them, with at most `window`
 * messages (default 200) on their way at once, so that no queue on the road
 * overflows by design. Exit code 0 when nothing was lost. */
#include <MQTTClient.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int64_t NowNs(void)
{
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gChanged = PTHREAD_COND_INITIALIZER;
static int64_t* gSentAt;
static int64_t* gLatency;
static long gCount;
static long gReceived;
static long gDuplicates;

static int OnMessage(void* iContext, char* iTopic, int iTopicLen, MQTTClient_message* iMessage)
{
  (void)iContext;
  (void)iTopicLen;
  const int64_t now = NowNs();
  char text[32] = {0};
  int len = iMessage->payloadlen < 31 ? iMessage->payloadlen : 31;
  memcpy(text, iMessage->payload, (size_t)len);
  long seq = strtol(text, NULL, 10);
  pthread_mutex_lock(&gLock);
  if (seq >= 0 && seq < gCount) {
    if (gLatency[seq] < 0) {
      gLatency[seq] = now - gSentAt[seq];
      ++gReceived;
    } else {
      ++gDuplicates;
    }
  }
  pthread_cond_broadcast(&gChanged);
  pthread_mutex_unlock(&gLock);
  MQTTClient_freeMessage(&iMessage);
  MQTTClient_free(iTopic);
  return 1;
}

static int CompareI64(const void* a, const void* b)
{
  int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
  return x < y ? -1 : x > y;
}

static MQTTClient Connect(const char* iUri, const char* iId, int iCallbacks)
{
  MQTTClient client;
  MQTTClient_create(&client, iUri, iId, MQTTCLIENT_PERSISTENCE_NONE, NULL);
  if (iCallbacks)
    MQTTClient_setCallbacks(client, NULL, NULL, OnMessage, NULL);
  MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
  options.cleansession = 1;
  if (MQTTClient_connect(client, &options) != MQTTCLIENT_SUCCESS) {
    fprintf(stderr, "load: cannot connect to %s\n", iUri);
    exit(1);
  }
  return client;
}

int main(int argc, char** argv)
{
  if (argc < 6) {
    fprintf(stderr, "usage: %s <broker uri> <out topic> <back topic> <count> <rate/s | 0> [window] [back broker uri]\n",
            argv[0]);
    return 2;
  }
  const char* uri = argv[1];
  gCount = atol(argv[4]);
  const long rate = atol(argv[5]);
  const long window = argc > 6 ? atol(argv[6]) : 200;
  gSentAt = calloc((size_t)gCount, sizeof(int64_t));
  gLatency = malloc((size_t)gCount * sizeof(int64_t));
  for (long i = 0; i < gCount; ++i) gLatency[i] = -1;

  /* The messages may come back through another broker. */
  MQTTClient receiver = Connect(argc > 7 ? argv[7] : uri, "ordalink-bench-load-rx", 1);
  MQTTClient_subscribe(receiver, argv[3], 0);
  MQTTClient sender = Connect(uri, "ordalink-bench-load-tx", 0);

  const int64_t start = NowNs();
  for (long i = 0; i < gCount; ++i) {
    if (rate > 0) {
      const int64_t due = start + (int64_t)((double)i * 1e9 / (double)rate);
      int64_t now;
      while ((now = NowNs()) < due) {
        const int64_t wait = due - now;
        if (wait > 200000) {
          struct timespec t = {0, (long)(wait - 100000)};
          nanosleep(&t, NULL);
        }
      }
    } else {
      pthread_mutex_lock(&gLock);
      while (i - gReceived >= window) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 2;
        if (pthread_cond_timedwait(&gChanged, &gLock, &until) != 0)
          break;  // something was lost: go on rather than stall
      }
      pthread_mutex_unlock(&gLock);
    }
    char text[32];
    const int len = snprintf(text, sizeof text, "%ld", i);
    pthread_mutex_lock(&gLock);
    gSentAt[i] = NowNs();
    pthread_mutex_unlock(&gLock);
    MQTTClient_publish(sender, argv[2], len, text, 0, 0, NULL);
  }
  /* Wait for stragglers: up to 3 s after the last one sent. */
  pthread_mutex_lock(&gLock);
  while (gReceived < gCount) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 3;
    if (pthread_cond_timedwait(&gChanged, &gLock, &until) != 0)
      break;
  }
  const long received = gReceived;
  pthread_mutex_unlock(&gLock);
  int64_t end = 0;
  int64_t* sorted = malloc((size_t)(received ? received : 1) * sizeof(int64_t));
  long n = 0;
  for (long i = 0; i < gCount; ++i)
    if (gLatency[i] >= 0) {
      sorted[n++] = gLatency[i];
      if (gSentAt[i] + gLatency[i] > end) end = gSentAt[i] + gLatency[i];
    }
  qsort(sorted, (size_t)n, sizeof(int64_t), CompareI64);
  const double seconds = (double)(end - start) / 1e9;
  printf("sent=%ld received=%ld lost=%ld duplicates=%ld p50_us=%.1f p99_us=%.1f max_us=%.1f msgs_per_s=%.0f\n", gCount,
         received, gCount - received, gDuplicates, n ? sorted[n / 2] / 1e3 : -1.0,
         n ? sorted[(n * 99) / 100] / 1e3 : -1.0, n ? sorted[n - 1] / 1e3 : -1.0, seconds > 0 ? received / seconds : 0.0);
  MQTTClient_disconnect(sender, 1000);
  MQTTClient_disconnect(receiver, 1000);
  MQTTClient_destroy(&sender);
  MQTTClient_destroy(&receiver);
  return received == gCount ? 0 : 3;
}
