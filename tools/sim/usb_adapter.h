#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace sim {

// A piece of a reply as a USB serial adapter hands it to the host: the
// reply's bytes up to `end`, at `at` after the reply began on the wire.
struct UsbDelivery {
    size_t end;
    std::chrono::steady_clock::duration at;
};

// When the pieces of a reply of `length` characters reach the host through
// an adapter that sends a packet once it holds `packet` bytes, or once
// `latency` has passed since its first byte came off the wire, whichever is
// first. The k-th character is off the wire `character` * (k + 1) after the
// reply began.
std::vector<UsbDelivery> UsbDeliveries(size_t length, std::chrono::steady_clock::duration character,
                                       size_t packet, std::chrono::steady_clock::duration latency);

} // namespace sim
