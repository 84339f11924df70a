#pragma once
// A plain-text description of the running program for bug reports: version,
// system, threads, connections with their states, rule counts and the MQTT
// bridge's broker. Built to be handed to support, so it holds no secrets:
// no passwords, no user names, no connection configurations.

#include <string>

class TEngine;

std::string DescribeProgramState(const TEngine& iEngine);
