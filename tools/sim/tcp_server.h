#pragma once

#include "simulator.h"

namespace sim {

// Serves RTU frames over TCP on a loopback port, one connection at a time:
// each connection is a line of the same simulator, with its faults and its
// timing; when the host closes it, the next one is taken. Prints
// "ready tcp://127.0.0.1:PORT" once it listens. Ends on a stop request.
void ServeRtuOverTcp(const SimOptions &options, const SignalFlags &signals);

// Serves Modbus TCP on a loopback port: libmodbus's TCP server takes each
// request, and the stations answer it on their tables, one connection at a
// time, with the exception, drop and delay faults (no live values). Prints
// "ready modbus-tcp://127.0.0.1:PORT". Ends on a stop request.
void ServeModbusTcp(const SimOptions &options, const SignalFlags &signals);

} // namespace sim
