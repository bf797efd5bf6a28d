// The link a --device names: a serial line (also for RTU frames over TCP,
// which keep its discipline) or a Modbus TCP link.
#ifndef VANTOR_POLL_MAKE_LINK_H
#define VANTOR_POLL_MAKE_LINK_H

#include "line/link.h"
#include "line/link_settings.h"

#include <memory>

namespace vantor::poll {

// The link of the kind the device names, not yet open.
std::unique_ptr<Link> MakeLink(const LinkSettings &settings);

} // namespace vantor::poll

#endif
