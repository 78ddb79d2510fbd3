#include "frames.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "os.h"

namespace frames {

namespace {

[[noreturn]] void read_failed() {
  throw std::system_error(errno, std::generic_category(), "Can't read standard input");
}

// Reads more into the empty buffer; false at the end of the input.
bool refill(Input& in) {
  in.pos = in.end = 0;
  while (!in.ended) {
    const long n = os::read(in.fd, in.buffer.data(), in.buffer.size());
    if (n > 0) {
      in.end = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) in.ended = true;
    else if (errno != EINTR) read_failed();
  }
  return false;
}

}  // namespace

void Bytes::reserve(std::size_t wanted) {
  if (wanted <= capacity) return;
  auto grown = std::make_unique_for_overwrite<char[]>(wanted);
  if (size > 0) std::memcpy(grown.get(), data.get(), size);
  data = std::move(grown);
  capacity = wanted;
}

void read_payload(Input& in, Bytes& out, std::size_t count) {
  const std::size_t target = out.size + count;
  auto make_room = [&](std::size_t need) {
    if (out.capacity >= need) return;
    // Doubling, but straight to the whole payload once half of it is near:
    // a step that falls just short would hold two buffers of its size at once.
    std::size_t grown = std::max(need, out.capacity * 2);
    if (grown >= target / 2) grown = target;
    out.reserve(std::min(target, grown));
  };
  while (out.size < target) {
    if (in.pos < in.end) {
      const std::size_t take = std::min(in.end - in.pos, target - out.size);
      make_room(out.size + take);
      std::memcpy(out.data.get() + out.size, in.buffer.data() + in.pos, take);
      in.pos += take;
      out.size += take;
    } else if (target - out.size >= in.buffer.size() && !in.ended) {
      // Large payloads go straight into their own buffer, not through ours.
      make_room(out.size + in.buffer.size());
      const std::size_t room = std::min(out.capacity, target) - out.size;
      const long n = os::read(in.fd, out.data.get() + out.size, room);
      if (n > 0) out.size += static_cast<std::size_t>(n);
      else if (n == 0) in.ended = true;
      else if (errno != EINTR) read_failed();
    } else if (!refill(in)) {
      break;
    }
  }
}

std::optional<std::uint32_t> read_length(Input& in) {
  char bytes[4];
  std::size_t have = 0;
  while (have < 4) {
    if (in.pos == in.end && !refill(in)) return std::nullopt;
    const std::size_t take = std::min(in.end - in.pos, 4 - have);
    std::memcpy(bytes + have, in.buffer.data() + in.pos, take);
    in.pos += take;
    have += take;
  }
  std::uint32_t length;
  std::memcpy(&length, bytes, 4);
  return length;
}

void write_frame(int fd, std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  // One buffer for every frame of a thread: an answer costs no allocation.
  thread_local std::string frame;
  frame.resize(4 + payload.size());
  std::memcpy(frame.data(), &length, 4);
  std::memcpy(frame.data() + 4, payload.data(), payload.size());
  const char* data = frame.data();
  std::size_t size = frame.size();
  while (size > 0) {
    const long n = os::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Can't write to standard output");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace frames
