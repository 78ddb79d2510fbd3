// Native messaging frames on file descriptors: a length of four bytes in the
// machine's byte order, then that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace frames {

// Bytes that grow without being cleared first: a payload of many megabytes
// is written once, by the read that fills it.
struct Bytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;

  void reserve(std::size_t wanted);
  std::string_view view() const { return {data.get(), size}; }
};

// A descriptor read in large blocks, so that pipelined frames cost one
// system call for many.
struct Input {
  explicit Input(int fd) : fd(fd) {}
  int fd;
  std::vector<char> buffer = std::vector<char>(64 * 1024);
  std::size_t pos = 0;
  std::size_t end = 0;
  bool ended = false;
};

// The next frame's length, or nothing when the input ends before all four
// length bytes have come. Throws std::system_error when reading fails.
std::optional<std::uint32_t> read_length(Input& in);

// Reads up to `length` payload bytes into `out` (fewer when the input ends
// first). The buffer grows as the bytes arrive, never to an announced length
// up front. Throws std::system_error when reading fails.
void read_payload(Input& in, Bytes& out, std::size_t length);

// Writes the length and the payload with as few writes as the system allows.
// Throws std::system_error when writing fails.
void write_frame(int fd, std::string_view payload);

}  // namespace frames
