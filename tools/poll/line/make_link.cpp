#include "line/make_link.h"

#include "line/modbus_tcp_link.h"
#include "line/serial_line.h"

namespace vantor::poll {

std::unique_ptr<Link> MakeLink(const LinkSettings &settings) {
    DeviceAddress address;
    QString error;
    if (ParseDevice(settings.device, &address, &error) && address.kind == LinkKind::ModbusTcp)
        return std::make_unique<ModbusTcpLink>();
    // A device it cannot read is the serial line's to refuse, with its message.
    return std::make_unique<SerialLine>();
}

} // namespace vantor::poll
