/* The bare relay the MQTT benchmark compares against: every message on one
 * topic is published again, unchanged, on another (QoS 0), with nothing in
 * between but the Paho C client.
 *
 *   ordalink_mqtt_relay <broker uri> <in topic> <out topic>
 *
 * Runs until SIGTERM or SIGINT. */
#include <MQTTClient.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static MQTTClient gClient;
static const char* gOutTopic;
static volatile sig_atomic_t gStop = 0;

static void OnSignal(int iSignal)
{
  (void)iSignal;
  gStop = 1;
}

static int OnMessage(void* iContext, char* iTopic, int iTopicLen, MQTTClient_message* iMessage)
{
  (void)iContext;
  (void)iTopicLen;
  MQTTClient_publish(gClient, gOutTopic, iMessage->payloadlen, iMessage->payload, 0, 0, NULL);
  MQTTClient_freeMessage(&iMessage);
  MQTTClient_free(iTopic);
  return 1;
}

static void OnLost(void* iContext, char* iCause)
{
  (void)iContext;
  (void)iCause;
  gStop = 1;
}

int main(int argc, char** argv)
{
  if (argc != 4) {
    fprintf(stderr, "usage: %s <broker uri> <in topic> <out topic>\n", argv[0]);
    return 2;
  }
  gOutTopic = argv[3];
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  if (MQTTClient_create(&gClient, argv[1], "ordalink-bench-relay", MQTTCLIENT_PERSISTENCE_NONE, NULL) != MQTTCLIENT_SUCCESS)
    return 1;
  MQTTClient_setCallbacks(gClient, NULL, OnLost, OnMessage, NULL);
  MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
  options.cleansession = 1;
  if (MQTTClient_connect(gClient, &options) != MQTTCLIENT_SUCCESS) {
    fprintf(stderr, "relay: cannot connect to %s\n", argv[1]);
    return 1;
  }
  if (MQTTClient_subscribe(gClient, argv[2], 0) != MQTTCLIENT_SUCCESS)
    return 1;
  printf("relay ready\n");
  fflush(stdout);
  while (!gStop)
    pause();
  MQTTClient_disconnect(gClient, 1000);
  MQTTClient_destroy(&gClient);
  return 0;
}
