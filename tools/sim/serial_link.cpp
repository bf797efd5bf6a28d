#include "serial_link.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sim {

namespace {

std::string Why() { return std::strerror(errno); }

speed_t SpeedOf(int baud) {
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 500000:
        return B500000;
    case 576000:
        return B576000;
    case 921600:
        return B921600;
    case 1000000:
        return B1000000;
    case 1152000:
        return B1152000;
    case 1500000:
        return B1500000;
    case 2000000:
        return B2000000;
    case 2500000:
        return B2500000;
    case 3000000:
        return B3000000;
    case 3500000:
        return B3500000;
    case 4000000:
        return B4000000;
    default:
        return B0;
    }
}

void MakeRaw(int fd, const std::string &name, const LineSettings *line) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        throw LinkError(name + ": not a serial device (" + Why() + ")");
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1; // with O_NONBLOCK: EAGAIN when idle, so that 0 means hang-up
    tio.c_cc[VTIME] = 0;
    if (line) {
        tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
        const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        tio.c_cflag |= sizes[line->dataBits - 5];
        if (line->parity != 'N')
            tio.c_cflag |= PARENB | (line->parity == 'O' ? PARODD : 0);
        if (line->stopBits == 2)
            tio.c_cflag |= CSTOPB;
        const speed_t speed = SpeedOf(line->baud);
        if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)
            throw LinkError(name + ": baud rate " + std::to_string(line->baud) + " refused");
    }
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        throw LinkError(name + ": cannot set the line (" + Why() + ")");
}

gid_t GroupId(const std::string &group) {
    char *end = nullptr;
    const unsigned long number = std::strtoul(group.c_str(), &end, 10);
    if (!group.empty() && *end == '\0')
        return gid_t(number);
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group *found = nullptr;
    if (getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        throw LinkError("--pty-group: no group '" + group + "'");
    return found->gr_gid;
}

// A user in the group (dialout, as a service runs) can then open the device,
// which is otherwise its creator's alone.
void ShareDevice(int fd, const std::string &name, const std::string &group, int mode) {
    if (!group.empty() && fchown(fd, uid_t(-1), GroupId(group)) != 0)
        throw LinkError(name + ": cannot give it to group " + group + " (" + Why() + ")");
    if (mode >= 0 && fchmod(fd, mode_t(mode)) != 0)
        throw LinkError(name + ": cannot set its mode (" + Why() + ")");
}

std::string ReadLink(const std::string &path) {
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length < 0 ? std::string() : std::string(target, size_t(length));
}

void PlaceLink(const std::string &link, const std::string &target) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            throw LinkError(link + ": exists and is not a symlink; not replacing it");
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0)
        throw LinkError(link + ": cannot create the symlink (" + Why() + ")");
}

} // namespace

SerialLink SerialLink::CreatePty(const std::string &link, const std::string &group, int mode) {
    SerialLink result;
    result.fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (result.fd < 0 || grantpt(result.fd) != 0 || unlockpt(result.fd) != 0)
        throw LinkError("cannot create a pseudo-terminal pair (" + Why() + ")");
    const char *slave = ptsname(result.fd);
    if (!slave)
        throw LinkError("cannot name the pseudo-terminal (" + Why() + ")");
    result.linkTarget = slave;
    result.slaveHolder = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (result.slaveHolder < 0)
        throw LinkError(result.linkTarget + ": cannot open (" + Why() + ")");
    // Raw before any host opens it: an echoing slave would send our replies back to us.
    MakeRaw(result.slaveHolder, result.linkTarget, nullptr);
    ShareDevice(result.slaveHolder, result.linkTarget, group, mode);
    PlaceLink(link, result.linkTarget);
    result.link = link;
    result.name = link;
    return result;
}

SerialLink SerialLink::OpenDevice(const std::string &path, const LineSettings &line) {
    SerialLink result;
    result.name = path;
    result.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (result.fd < 0)
        throw LinkError(path + ": cannot open (" + Why() + ")");
    MakeRaw(result.fd, path, &line);
    tcflush(result.fd, TCIOFLUSH);
    return result;
}

SerialLink::SerialLink(SerialLink &&other) noexcept
    : fd(other.fd), slaveHolder(other.slaveHolder), name(std::move(other.name)),
      link(std::move(other.link)), linkTarget(std::move(other.linkTarget)) {
    other.fd = -1;
    other.slaveHolder = -1;
    other.link.clear();
}

SerialLink::~SerialLink() {
    // Leave a link alone that a newer simulator has put there meanwhile.
    if (!link.empty() && ReadLink(link) == linkTarget)
        unlink(link.c_str());
    if (slaveHolder >= 0)
        close(slaveHolder);
    if (fd >= 0)
        close(fd);
}

} // namespace sim
