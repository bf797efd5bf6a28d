// Opens the TCP connection of a link: resolves the host (an address or a
// name), connects within a time limit, and sets the socket up for small
// request/reply frames: no Nagle delay, keepalive to notice a dead peer,
// non-blocking like the serial port.
#ifndef VANTOR_POLL_TCP_CONNECT_H
#define VANTOR_POLL_TCP_CONNECT_H

#include "line/link_settings.h"

#include <QtCore/QString>

#include <QtCore/QByteArray>

#include <functional>

namespace vantor::poll {

// The descriptor of the connected socket, or -1 with the reason in `error`.
int ConnectTcp(const DeviceAddress &address, QString *error);

enum class Sent { All, Stopped, Failed };
// Writes all of `bytes` to a non-blocking socket, without SIGPIPE when the
// peer has gone; `stop` is asked while the socket cannot take more.
Sent SendAll(int fd, const QByteArray &bytes, const std::function<bool()> &stop);

// Reads and discards whatever is waiting on the socket; how many bytes.
int DiscardWaiting(int fd);

} // namespace vantor::poll

#endif
