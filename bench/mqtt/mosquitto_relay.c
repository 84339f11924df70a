/* The relay the MQTT benchmark compares against: every message on one topic
 * is published again, unchanged, on another (QoS 0), with nothing in between
 * but libmosquitto, its own network thread and TCP_NODELAY on the socket.
 *
 *   ordalink_mosquitto_relay <host> <port> <in topic> <out topic> [<out host> <out port>]
 *
 * With an out broker the messages are published there by a second client
 * (its own network thread), so a flat-out run is not bounded by one broker.
 *
 * Runs until SIGTERM or SIGINT. */
#include <mosquitto.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static const char* gOutTopic;
static struct mosquitto* gOut;
static volatile sig_atomic_t gStop = 0;

static void OnSignal(int iSignal)
{
  (void)iSignal;
  gStop = 1;
}

static void OnMessage(struct mosquitto* iClient, void* iContext, const struct mosquitto_message* iMessage)
{
  (void)iContext;
  mosquitto_publish(gOut ? gOut : iClient, NULL, gOutTopic, iMessage->payloadlen, iMessage->payload, 0, false);
}

int main(int argc, char** argv)
{
  if (argc != 5 && argc != 7) {
    fprintf(stderr, "usage: %s <host> <port> <in topic> <out topic> [<out host> <out port>]\n", argv[0]);
    return 2;
  }
  gOutTopic = argv[4];
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  mosquitto_lib_init();
  /* Two relays may share a broker: their client IDs must differ. */
  char id[64];
  snprintf(id, sizeof id, "ordalink-bench-mosquitto-relay-%d", (int)getpid());
  struct mosquitto* client = mosquitto_new(id, true, NULL);
  if (!client)
    return 1;
  mosquitto_message_callback_set(client, OnMessage);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  if (mosquitto_connect(client, argv[1], atoi(argv[2]), 60) != MOSQ_ERR_SUCCESS) {
    fprintf(stderr, "relay: cannot connect to %s:%s\n", argv[1], argv[2]);
    return 1;
  }
  if (argc == 7) {
    gOut = mosquitto_new("ordalink-bench-mosquitto-relay-out", true, NULL);
    if (!gOut)
      return 1;
    mosquitto_int_option(gOut, MOSQ_OPT_TCP_NODELAY, 1);
    if (mosquitto_connect(gOut, argv[5], atoi(argv[6]), 60) != MOSQ_ERR_SUCCESS) {
      fprintf(stderr, "relay: cannot connect to %s:%s\n", argv[5], argv[6]);
      return 1;
    }
    if (mosquitto_loop_start(gOut) != MOSQ_ERR_SUCCESS)
      return 1;
  }
  if (mosquitto_subscribe(client, NULL, argv[3], 0) != MOSQ_ERR_SUCCESS)
    return 1;
  if (mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS)
    return 1;
  printf("relay ready\n");
  fflush(stdout);
  while (!gStop)
    pause();
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
  if (gOut) {
    mosquitto_disconnect(gOut);
    mosquitto_loop_stop(gOut, false);
    mosquitto_destroy(gOut);
  }
  mosquitto_lib_cleanup();
  return 0;
}
