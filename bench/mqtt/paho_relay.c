/* The floor of the program's MQTT road on its own client library: every
 * message on one topic is published again, unchanged, on another (QoS 0),
 * through the Paho C synchronous client the program links (paho-mqtt3cs) and
 * the calls it makes, with one hand-off between the library's receive thread
 * and one waiting publisher thread (a mutex and a condition variable), as the
 * program hands a message from the library's callback to the worker that
 * evaluates the rule and publishes. What the program spends beyond this relay
 * is its own; what this relay spends beyond the libmosquitto relay is the
 * library's and the hand-off's.
 *
 *   ordalink_paho_relay <host> <port> <in topic> <out topic> [<out host> <out port>]
 *
 * With an out broker the messages are published there by a second client.
 * Runs until SIGTERM or SIGINT. */
#include <MQTTClient.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Messages waiting for the publisher, oldest first. Bounded: a message that
 * finds it full is dropped and counted (the load tool reports it as lost). */
enum { kQueueSize = 4096 };
static MQTTClient_message* gQueue[kQueueSize];
static unsigned gHead, gCount;
static unsigned long gDropped;
static int gStopping;
static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gReady = PTHREAD_COND_INITIALIZER;

static const char* gOutTopic;
static MQTTClient gOut;
/* The library's receive thread: the message itself is handed over (the
 * publisher frees it), the topic is not needed. */
static int OnMessage(void* iContext, char* iTopic, int iTopicLen, MQTTClient_message* iMessage)
{
  (void)iContext;
  (void)iTopicLen;
  MQTTClient_free(iTopic);
  pthread_mutex_lock(&gLock);
  if (gCount < kQueueSize) {
    gQueue[(gHead + gCount) % kQueueSize] = iMessage;
    ++gCount;
    iMessage = NULL;
  } else {
    ++gDropped;
  }
  pthread_mutex_unlock(&gLock);
  /* After the unlock: the woken publisher does not find the lock still held. */
  pthread_cond_signal(&gReady);
  if (iMessage)
    MQTTClient_freeMessage(&iMessage);
  return 1;
}

/* The program sets these too; they do nothing here. */
static void OnDelivered(void* iContext, MQTTClient_deliveryToken iToken)
{
  (void)iContext;
  (void)iToken;
}

static void OnDisconnected(void* iContext, MQTTProperties* iProperties, enum MQTTReasonCodes iReason)
{
  (void)iContext;
  (void)iProperties;
  (void)iReason;
}

static void OnPublished(void* iContext, int iToken, int iPacketType, MQTTProperties* iProperties,
                        enum MQTTReasonCodes iReason)
{
  (void)iContext;
  (void)iToken;
  (void)iPacketType;
  (void)iProperties;
  (void)iReason;
}

static void* Publisher(void* iArgument)
{
  (void)iArgument;
  pthread_mutex_lock(&gLock);
  for (;;) {
    while (gCount == 0 && !gStopping)
      pthread_cond_wait(&gReady, &gLock);
    if (gCount == 0)
      break;
    MQTTClient_message* message = gQueue[gHead];
    gHead = (gHead + 1) % kQueueSize;
    --gCount;
    pthread_mutex_unlock(&gLock);
    MQTTClient_publish(gOut, gOutTopic, message->payloadlen, message->payload, 0, 0, NULL);
    MQTTClient_freeMessage(&message);
    pthread_mutex_lock(&gLock);
  }
  pthread_mutex_unlock(&gLock);
  return NULL;
}

/* The library leaves Nagle's algorithm on and does not give its socket out:
 * the program finds the process's sockets connected to the broker's port and
 * switches them to send at once, and so does this relay (every socket here is
 * a broker's). */
static void SendAtOnceToBroker(int iPort)
{
  DIR* fds = opendir("/proc/self/fd");
  if (!fds)
    return;
  struct dirent* entry;
  while ((entry = readdir(fds)) != NULL) {
    int fd = atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(fds))
      continue;
    struct sockaddr_storage peer;
    socklen_t length = sizeof peer;
    if (getpeername(fd, (struct sockaddr*)&peer, &length) != 0 || peer.ss_family != AF_INET)
      continue;
    if (ntohs(((struct sockaddr_in*)&peer)->sin_port) != iPort)
      continue;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  closedir(fds);
}

static MQTTClient Connect(const char* iHost, const char* iPort, const char* iRole, int iCallbacks)
{
  char uri[256], id[64];
  snprintf(uri, sizeof uri, "tcp://%s:%s", iHost, iPort);
  /* Two relays may share a broker: their client IDs must differ. */
  snprintf(id, sizeof id, "ordalink-bench-paho-relay-%s-%d", iRole, (int)getpid());
  MQTTClient client;
  MQTTClient_createOptions create = MQTTClient_createOptions_initializer;
  if (MQTTClient_createWithOptions(&client, uri, id, MQTTCLIENT_PERSISTENCE_NONE, NULL, &create) != MQTTCLIENT_SUCCESS)
    exit(1);
  if (iCallbacks) {
    MQTTClient_setCallbacks(client, NULL, NULL, OnMessage, OnDelivered);
  } else {
    MQTTClient_setCallbacks(client, NULL, NULL, NULL, OnDelivered);
  }
  MQTTClient_setDisconnected(client, NULL, OnDisconnected);
  MQTTClient_setPublished(client, NULL, OnPublished);
  MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
  options.connectTimeout = 10;
  options.keepAliveInterval = 20;
  options.cleansession = 1;
  options.MQTTVersion = MQTTVERSION_3_1_1;
  if (MQTTClient_connect(client, &options) != MQTTCLIENT_SUCCESS) {
    fprintf(stderr, "relay: cannot connect to %s\n", uri);
    exit(1);
  }
  SendAtOnceToBroker(atoi(iPort));
  return client;
}

int main(int argc, char** argv)
{
  if (argc != 5 && argc != 7) {
    fprintf(stderr, "usage: %s <host> <port> <in topic> <out topic> [<out host> <out port>]\n", argv[0]);
    return 2;
  }
  gOutTopic = argv[4];
  /* Blocked before any thread starts, so every thread inherits the mask and
   * the main thread alone takes the stop signal. */
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, NULL);
  MQTTClient_init_options init = MQTTClient_init_options_initializer;
  init.do_openssl_init = 0;
  MQTTClient_global_init(&init);

  MQTTClient in = Connect(argv[1], argv[2], "in", 1);
  gOut = argc == 7 ? Connect(argv[5], argv[6], "out", 0) : in;
  pthread_t publisher;
  if (pthread_create(&publisher, NULL, Publisher, NULL) != 0)
    return 1;
  char* topics[] = {argv[3]};
  int qos[] = {0};
  if (MQTTClient_subscribeMany(in, 1, topics, qos) != MQTTCLIENT_SUCCESS) {
    fprintf(stderr, "relay: cannot subscribe to %s\n", argv[3]);
    return 1;
  }
  printf("relay ready\n");
  fflush(stdout);
  int signal;
  sigwait(&stop, &signal);

  /* The receive thread ends with the disconnect; then the publisher drains
   * what is queued and ends. */
  MQTTClient_disconnect(in, 0);
  pthread_mutex_lock(&gLock);
  gStopping = 1;
  pthread_cond_signal(&gReady);
  pthread_mutex_unlock(&gLock);
  pthread_join(publisher, NULL);
  if (gOut != in) {
    MQTTClient_disconnect(gOut, 0);
    MQTTClient_destroy(&gOut);
  }
  MQTTClient_destroy(&in);
  if (gDropped)
    fprintf(stderr, "relay: %lu messages dropped (queue full)\n", gDropped);
  return 0;
}
