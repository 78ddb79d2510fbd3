// The smallest native messaging host: answers every frame with the same
// frame. The benchmark runs it beside the real host to show what the browser
// and the framing cost by themselves.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Reads exactly `size` bytes unless the input ends first.
bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

int main() {
  std::string frame;
  for (;;) {
    char length_bytes[4];
    if (!read_all(0, length_bytes, sizeof length_bytes)) return 0;
    std::uint32_t length = 0;
    std::memcpy(&length, length_bytes, sizeof length);
    frame.resize(sizeof length_bytes + length);
    std::memcpy(frame.data(), length_bytes, sizeof length_bytes);
    if (!read_all(0, frame.data() + sizeof length_bytes, length)) return 1;
    if (!write_all(1, frame.data(), frame.size())) return 1;
  }
}
