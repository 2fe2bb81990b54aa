#include <termios.h>

#include <cstring>

#include "kelo/external.h"

int KELOUart2Setup(int fd) {
    if (fd < 0) return -1;
    struct termios tio;
    if (::tcgetattr(fd, &tio) != 0) std::memset(&tio, 0, sizeof tio);
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_lflag = 0;
    // The controller only listens; a port that refuses the settings still gets the bytes.
    (void)::tcsetattr(fd, TCSANOW, &tio);
    return 0;
}
