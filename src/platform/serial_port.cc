// Serial ports through termios. Every descriptor is non-blocking and
// close-on-exec; a line with carrier detect reads its carrier through
// TIOCMGET, and a device without modem lines says so, so that the caller
// can fall back on the first received character.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct rate_entry {
  int baud;
  speed_t speed;
};

constexpr rate_entry kRates[] = {
    {300, B300}, {1200, B1200}, {2400, B2400}, {9600, B9600}, {19200, B19200}, {38400, B38400},
};

speed_t speed_for(int baud) {
  for (const rate_entry& r : kRates)
    if (r.baud == baud) return r.speed;
  return B2400;
}

}  // namespace

int serial_line_speed(int baud) {
  for (const rate_entry& r : kRates)
    if (r.baud == baud) return baud;
  return 2400;
}

bool initialise_serial_port(int fd, int baud, bool carrier_detect) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | INPCK);
  t.c_oflag &= ~tcflag_t(OPOST);
  t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD;
  if (carrier_detect) {
    t.c_cflag &= ~tcflag_t(CLOCAL);
    t.c_cflag |= HUPCL;
  } else {
    t.c_cflag |= CLOCAL;
  }
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  speed_t speed = speed_for(baud);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
  tcflush(fd, TCIOFLUSH);
  return true;
}

int open_serial_port(const char* path, int baud, bool carrier_detect) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!isatty(fd) || !initialise_serial_port(fd, baud, carrier_detect)) {
    int e = errno ? errno : ENOTTY;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

void close_serial_port(int fd) {
  if (fd >= 0) close(fd);
}

void discard_serial_input(int fd) {
  if (fd >= 0) tcflush(fd, TCIFLUSH);
}

int serial_carrier(int fd) {
  int bits = 0;
  if (ioctl(fd, TIOCMGET, &bits) != 0) return -1;
  return (bits & TIOCM_CAR) ? 1 : 0;
}

int serial_receive(int fd, char* buffer, int maximum) {
  for (;;) {
    ssize_t n = read(fd, buffer, size_t(maximum));
    if (n > 0) return int(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // 0 from a terminal device in raw mode with VMIN 0 means nothing is
    // there; EIO is a hang-up of the other end.
    if (n == 0) return 0;
    return -1;
  }
}

int serial_send(int fd, const char* data, size_t length) {
  for (;;) {
    ssize_t n = write(fd, data, length);
    if (n >= 0) return int(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}
