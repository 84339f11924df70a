/* The relay the MQTT benchmark compares against: every message on one topic
 * is published again, unchanged, on another (QoS 0), with nothing in between
 * but libmosquitto, its own network thread and TCP_NODELAY on the socket.
 *
 *   ordalink_mosquitto_relay <host> <port> <in topic> <out topic>
 *
 * Runs until SIGTERM or SIGINT. */
#include <mosquitto.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static const char* gOutTopic;
static volatile sig_atomic_t gStop = 0;

static void OnSignal(int iSignal)
{
  (void)iSignal;
  gStop = 1;
}

static void OnMessage(struct mosquitto* iClient, void* iContext, const struct mosquitto_message* iMessage)
{
  (void)iContext;
  mosquitto_publish(iClient, NULL, gOutTopic, iMessage->payloadlen, iMessage->payload, 0, false);
}

int main(int argc, char** argv)
{
  if (argc != 5) {
    fprintf(stderr, "usage: %s <host> <port> <in topic> <out topic>\n", argv[0]);
    return 2;
  }
  gOutTopic = argv[4];
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  mosquitto_lib_init();
  struct mosquitto* client = mosquitto_new("ordalink-bench-mosquitto-relay", true, NULL);
  if (!client)
    return 1;
  mosquitto_message_callback_set(client, OnMessage);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  if (mosquitto_connect(client, argv[1], atoi(argv[2]), 60) != MOSQ_ERR_SUCCESS) {
    fprintf(stderr, "relay: cannot connect to %s:%s\n", argv[1], argv[2]);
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
  mosquitto_lib_cleanup();
  return 0;
}
