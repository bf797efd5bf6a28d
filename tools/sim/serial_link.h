#pragma once

#include "sim_options.h"

#include <stdexcept>
#include <string>

namespace sim {

// The line cannot be set up or has failed; the message names the device.
struct LinkError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The simulator's end of the serial line, non-blocking and raw.
class SerialLink {
  public:
    // A pseudo-terminal pair: we keep the master, LINK points to the slave.
    // A stale symlink at LINK is replaced; anything else there is refused.
    // The slave's device goes to `group` (a name or a number; empty: left
    // as made, the user's own) with `mode` (negative: left as made).
    static SerialLink CreatePty(const std::string &link, const std::string &group = "",
                                int mode = -1);
    static SerialLink OpenDevice(const std::string &path, const LineSettings &line);

    SerialLink(SerialLink &&other) noexcept;
    SerialLink &operator=(SerialLink &&) = delete;
    ~SerialLink();

    int Fd() const { return fd; }
    const std::string &Name() const { return name; }

  private:
    SerialLink() = default;

    int fd = -1;
    // A pty slave stays open here, so that the master never sees a hang-up
    // while no host has the device open.
    int slaveHolder = -1;
    std::string name;
    std::string link;       // the symlink we made, removed on exit
    std::string linkTarget; // where it pointed, to leave a newer link alone
};

} // namespace sim
