/*
 * Computes MD5 digests incrementally. md5_digest keeps four chaining words, a 64-bit bit count
 * split into two 32-bit halves, and a 64-byte buffer of bytes not yet hashed. update fills the
 * buffer and runs transform on each complete 64-byte block. The istream overload feeds update in
 * chunks. digest pads the running state, reads the result and then restores the state, so more
 * data may still be added. to_string turns the digest into 32 lower-case hex characters. file_md5
 * ties these together for one file opened in binary mode.
 */
#include "transfer/md5.h"

#include <cstring>
#include <fstream>
#include <vector>

namespace {

constexpr std::size_t kStreamBuffer = 64 * 1024;

constexpr std::uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Per-step left rotations of the four rounds.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// floor(abs(sin(i + 1)) * 2^32).
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// n is always a kShift entry, between 4 and 23, so neither shift reaches 32.
inline std::uint32_t RotateLeft(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

md5_digest::md5_digest() { reset(); }

void md5_digest::reset() {
  // Restores the starting chaining words and empties the count and buffer, so one object can hash
  // several inputs one after another.
  std::memcpy(state_, kInit, sizeof(state_));
  bit_count_[0] = bit_count_[1] = 0;
  std::memset(buffer_, 0, sizeof(buffer_));
}

void md5_digest::transform(const std::uint8_t block[64]) {
  // MD5 reads each block as sixteen 32-bit words, low byte first. The loop below assembles them
  // byte by byte where the machine's order differs.
  std::uint32_t m[16];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(m, block, sizeof(m));  // the words are little-endian, like this machine's
#else
  for (int i = 0; i < 16; ++i) {
    m[i] = std::uint32_t(block[i * 4]) | (std::uint32_t(block[i * 4 + 1]) << 8) |
           (std::uint32_t(block[i * 4 + 2]) << 16) | (std::uint32_t(block[i * 4 + 3]) << 24);
  }
#endif
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  // The 64 steps written out, four rounds of sixteen, so that the compiler keeps everything in
  // registers: step i uses word g(i), rotation kShift[i] and constant kSine[i].
#define MD5_STEP(f, w, x, y, z, i, g) \
  w = x + RotateLeft(w + f(x, y, z) + kSine[i] + m[g], kShift[i])
// MD5_F picks y where x has 1-bits and z elsewhere, written with XOR to save an operation. MD5_G
// makes the same choice of x over y, driven by z.
#define MD5_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define MD5_G(x, y, z) ((((x) ^ (y)) & (z)) ^ (y))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// The four steps rotate their target through a, d, c and b, so each register is updated once per
// call.
#define MD5_ROUND(f, i, g0, g1, g2, g3) \
  MD5_STEP(f, a, b, c, d, i, g0);       \
  MD5_STEP(f, d, a, b, c, i + 1, g1);   \
  MD5_STEP(f, c, d, a, b, i + 2, g2);   \
  MD5_STEP(f, b, c, d, a, i + 3, g3)
  MD5_ROUND(MD5_F, 0, 0, 1, 2, 3);
  MD5_ROUND(MD5_F, 4, 4, 5, 6, 7);
  MD5_ROUND(MD5_F, 8, 8, 9, 10, 11);
  MD5_ROUND(MD5_F, 12, 12, 13, 14, 15);
  // Round two's word indices follow (1 + 5k) mod 16 for the k-th step of the round: steps 16 to 19
  // use 1, 6, 11 and 0.
  MD5_ROUND(MD5_G, 16, 1, 6, 11, 0);
  MD5_ROUND(MD5_G, 20, 5, 10, 15, 4);
  MD5_ROUND(MD5_G, 24, 9, 14, 3, 8);
  MD5_ROUND(MD5_G, 28, 13, 2, 7, 12);
  // Round three follows (5 + 3k) mod 16, starting 5, 8, 11, 14. Round four follows 7k mod 16,
  // starting 0, 7, 14, 5.
  MD5_ROUND(MD5_H, 32, 5, 8, 11, 14);
  MD5_ROUND(MD5_H, 36, 1, 4, 7, 10);
  MD5_ROUND(MD5_H, 40, 13, 0, 3, 6);
  MD5_ROUND(MD5_H, 44, 9, 12, 15, 2);
  MD5_ROUND(MD5_I, 48, 0, 7, 14, 5);
  MD5_ROUND(MD5_I, 52, 12, 3, 10, 1);
  MD5_ROUND(MD5_I, 56, 8, 15, 6, 13);
  MD5_ROUND(MD5_I, 60, 4, 11, 2, 9);
#undef MD5_ROUND
#undef MD5_I
#undef MD5_H
#undef MD5_G
#undef MD5_F
#undef MD5_STEP
  // Adding the block's result to the previous state, modulo 2^32, chains each block into the next.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void md5_digest::update(const void* bytes, std::size_t length) {
  if (bytes == nullptr || length == 0) return;
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  // The number of bytes already waiting in the buffer is the byte count modulo 64, taken from the
  // low word of the bit count.
  std::size_t used = (bit_count_[0] >> 3) & 63;
  // Add length * 8 to the 64-bit count, carrying into the high word.
  std::uint64_t bits = (std::uint64_t(bit_count_[1]) << 32) | bit_count_[0];
  bits += std::uint64_t(length) << 3;
  bit_count_[0] = std::uint32_t(bits);
  bit_count_[1] = std::uint32_t(bits >> 32);

  std::size_t room = 64 - used;
  std::size_t i = 0;
  // Example: with 10 bytes waiting and 100 arriving, 54 bytes fill the buffer for one transform.
  // No further full block fits, so the other 46 bytes are kept with used reset to 0.
  if (length >= room) {
    std::memcpy(buffer_ + used, in, room);
    transform(buffer_);
    for (i = room; i + 63 < length; i += 64) transform(in + i);
    used = 0;
  }
  std::memcpy(buffer_ + used, in + i, length - i);
}

void md5_digest::update(const std::string& bytes) { update(bytes.data(), bytes.size()); }

void md5_digest::update(std::istream& stream) {
  if (!stream.good()) return;
  char chunk[kMd5ReadChunk];
  // A short final read sets both eof and fail. Its bytes are still hashed, and then the loop ends
  // on eof. A hard error, or a failure without end of file, breaks out instead.
  while (!stream.eof()) {
    stream.read(chunk, sizeof(chunk));
    std::streamsize got = stream.gcount();
    if (got > 0) update(chunk, static_cast<std::size_t>(got));
    if (stream.bad() || (stream.fail() && !stream.eof())) break;
  }
  // An ifstream is closed once it has been read. Other kinds of stream are left open.
  if (auto* file = dynamic_cast<std::ifstream*>(&stream)) file->close();
}

std::array<std::uint8_t, 16> md5_digest::digest() {
  std::uint32_t saved_state[4];
  std::uint32_t saved_count[2];
  std::uint8_t saved_buffer[64];
  std::memcpy(saved_state, state_, sizeof(state_));
  std::memcpy(saved_count, bit_count_, sizeof(bit_count_));
  std::memcpy(saved_buffer, buffer_, sizeof(buffer_));

  // The message length in bits is captured before padding changes the count, and it is stored low
  // byte first.
  std::uint8_t length_bytes[8];
  for (int i = 0; i < 4; ++i) {
    length_bytes[i] = std::uint8_t(bit_count_[0] >> (8 * i));
    length_bytes[4 + i] = std::uint8_t(bit_count_[1] >> (8 * i));
  }
  std::size_t used = (bit_count_[0] >> 3) & 63;
  // Padding brings the byte count to 56 modulo 64 so that the 8 length bytes end a block. A used
  // count of 10 gives 46 bytes of padding. A used count of 60 gives 60, which adds a whole extra
  // block.
  std::size_t pad = used < 56 ? 56 - used : 120 - used;
  // Only the first entry is set, to a single 1-bit. Aggregate initialisation fills the rest with
  // zeros.
  static const std::uint8_t kPadding[64] = {0x80};
  update(kPadding, pad);
  update(length_bytes, 8);
  for (int i = 0; i < 4; ++i) {
    // Each chaining word is written low byte first, which gives the digest's standard byte order.
    for (int j = 0; j < 4; ++j) result_[i * 4 + j] = std::uint8_t(state_[i] >> (8 * j));
  }

  std::memcpy(state_, saved_state, sizeof(state_));
  std::memcpy(bit_count_, saved_count, sizeof(bit_count_));
  std::memcpy(buffer_, saved_buffer, sizeof(buffer_));
  return result_;
}

std::string md5_digest::to_string() {
  static const char kHex[] = "0123456789abcdef";
  std::array<std::uint8_t, 16> bytes = digest();
  // Two hex digits per byte: byte 0xA5 becomes "a5".
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[i * 2] = kHex[bytes[i] >> 4];
    text[i * 2 + 1] = kHex[bytes[i] & 15];
  }
  return text;
}

bool file_md5(const std::string& path, std::string& out) {
  md5_digest hasher;
  // std::ifstream opens for shared reading on every platform this builds for; it takes no lock
  // that would keep other processes from reading or writing the file.
  // A larger stream buffer than the default: the 1024-byte reads are served from memory and the
  // file is read with few system calls.
  std::vector<char> stream_buffer(kStreamBuffer);
  std::ifstream stream;
  // The buffer is installed before open. stream_buffer is declared first, so it outlives stream.
  stream.rdbuf()->pubsetbuf(stream_buffer.data(), static_cast<std::streamsize>(stream_buffer.size()));
  stream.open(path, std::ios::in | std::ios::binary);
  hasher.update(stream);
  char text[33];
  std::string hex = hasher.to_string();
  // to_string always yields 32 characters, so copying 33 bytes includes its terminator.
  std::memcpy(text, hex.c_str(), 33);
  hasher.reset();
  out = text;
  return !out.empty();
}
