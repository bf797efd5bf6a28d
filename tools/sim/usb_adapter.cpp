#include "usb_adapter.h"

#include <algorithm>

namespace sim {

std::vector<UsbDelivery> UsbDeliveries(size_t length, std::chrono::steady_clock::duration character,
                                       size_t packet, std::chrono::steady_clock::duration latency) {
    std::vector<UsbDelivery> pieces;
    size_t begin = 0;
    while (begin < length) {
        const auto filled = character * (begin + packet);
        const auto timerRunsOut = character * (begin + 1) + latency;
        if (begin + packet <= length && filled <= timerRunsOut) {
            pieces.push_back({begin + packet, filled});
        } else {
            // Whatever has come off the wire when the timer runs out, at
            // least the byte that started it; the reply's last piece never
            // fills a packet.
            const size_t gathered = std::max(begin + 1, size_t(timerRunsOut / character));
            pieces.push_back({std::min({length, begin + packet, gathered}), timerRunsOut});
        }
        begin = pieces.back().end;
    }
    return pieces;
}

} // namespace sim
