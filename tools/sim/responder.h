#pragma once

#include "parsed_request.h"
#include "station_memory.h"

#include <modbus.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace sim {

// The stations of the PLC and the slave engine that answers for them. Every
// reply is a Modbus RTU frame; the engine writes it into a socket pair, so
// that the caller gets the bytes and decides how they go on the line.
class Responder {
  public:
    Responder(const std::vector<int> &stations, Tables tables);
    ~Responder();
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;

    bool Serves(int station) const { return memories.count(station) != 0; }
    StationMemory &Memory(int station) { return *memories.at(station); }
    const std::map<int, std::unique_ptr<StationMemory>> &Stations() const { return memories; }

    // Executes a request on the station it names, or on every station for
    // station 0, and returns the reply; empty when none is due (broadcast).
    std::vector<uint8_t> Execute(const ParsedRequest &request);

    static std::vector<uint8_t> ExceptionReply(uint8_t station, uint8_t function, uint8_t code);

  private:
    std::vector<uint8_t> ExecuteOn(StationMemory &memory, const ParsedRequest &request);
    std::vector<uint8_t> Engine(StationMemory &memory, const uint8_t *frame, size_t length);
    static std::vector<uint8_t> WriteBits(StationMemory &memory, const ParsedRequest &request);
    static std::vector<uint8_t> WriteWords(StationMemory &memory, const ParsedRequest &request);
    std::vector<uint8_t> TakeCaptured();

    std::map<int, std::unique_ptr<StationMemory>> memories;
    modbus_t *context = nullptr;
    int engineSide = -1;  // the engine writes its replies here
    int captureSide = -1; // and they are read back here
};

} // namespace sim
