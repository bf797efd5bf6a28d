#pragma once

#include "station_memory.h"

#include <modbus.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace sim {

// The fields of a sum frame that the PLC acts on.
struct SumRequest {
    uint8_t station = 0;
    uint8_t direction = 0;
    uint16_t area = 0;
    uint32_t address = 0;
    uint16_t count = 0;
    std::vector<uint8_t> value;

    // Only writes carry value bytes; a write of no bytes still says so by its direction.
    bool IsWrite() const { return !value.empty() || direction == 1; }
};

// Reads the fields of a frame that FindFrame recognised as a sum frame.
SumRequest ParseSumFrame(const uint8_t *frame, size_t length);

// The stations of the PLC and the slave engine that answers for them. Every
// reply is a Modbus RTU frame; the engine writes it into a socket pair, so
// that the caller gets the bytes and decides how they go on the line.
class Responder {
  public:
    explicit Responder(const std::vector<int> &stations);
    ~Responder();
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;

    bool Serves(int station) const { return memories.count(station) != 0; }
    StationMemory &Memory(int station) { return *memories.at(station); }
    const std::map<int, std::unique_ptr<StationMemory>> &Stations() const { return memories; }

    // Executes a request on the station it names, or on every station for
    // station 0, and returns the reply; empty when none is due (broadcast).
    std::vector<uint8_t> ExecuteCrc(const uint8_t *frame, size_t length);
    std::vector<uint8_t> ExecuteSum(const SumRequest &request);

    // The function code of the reply to a request.
    static uint8_t ReplyFunction(const SumRequest &request);
    // The Modbus request a sum read is served as; empty for an area not served.
    static std::vector<uint8_t> SumReadFrame(const SumRequest &request);

    static std::vector<uint8_t> ExceptionReply(uint8_t station, uint8_t function, uint8_t code);

  private:
    std::vector<uint8_t> Engine(StationMemory &memory, const uint8_t *frame, size_t length);
    std::vector<uint8_t> SumRead(StationMemory &memory, const SumRequest &request);
    std::vector<uint8_t> SumWrite(StationMemory &memory, const SumRequest &request);
    std::vector<uint8_t> TakeCaptured();

    std::map<int, std::unique_ptr<StationMemory>> memories;
    modbus_t *context = nullptr;
    int engineSide = -1;  // the engine writes its replies here
    int captureSide = -1; // and they are read back here
};

} // namespace sim
