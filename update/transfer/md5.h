#ifndef UPDATE_TRANSFER_MD5_H_
#define UPDATE_TRANSFER_MD5_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

// Bytes read from a stream per step by md5_digest::update(std::istream&).
constexpr std::size_t kMd5ReadChunk = 1024;

// Computes MD5 digests (RFC 1321). Not copyable; used by one thread at a time.
class md5_digest {
 public:
  md5_digest();
  md5_digest(const md5_digest&) = delete;
  md5_digest& operator=(const md5_digest&) = delete;

  // Starts a new message: initial chaining values, bit count 0.
  void reset();
  // Absorbs |length| bytes.
  void update(const void* bytes, std::size_t length);
  // Absorbs every byte of |bytes|.
  void update(const std::string& bytes);
  // Absorbs a binary stream to its end in kMd5ReadChunk-byte reads. Does nothing when the stream
  // is not good on entry. Closes the stream afterwards when it is a file stream.
  void update(std::istream& stream);
  // Returns the digest of the bytes absorbed so far. The absorbing state is kept, so calling it
  // twice gives the same value.
  std::array<std::uint8_t, 16> digest();
  // Returns digest() as 32 lower-case hexadecimal characters, byte 0 first, high nibble first.
  std::string to_string();

 private:
  void transform(const std::uint8_t block[64]);

  std::uint32_t state_[4];
  std::uint32_t bit_count_[2];  // low word first
  std::uint8_t buffer_[64];
  std::array<std::uint8_t, 16> result_{};
};

// Computes the MD5 of the file at |path| into |out| as lower-case hexadecimal text. A file that
// does not exist or cannot be read contributes no bytes, so |out| then holds the MD5 of empty
// input. Returns whether |out| is non-empty, which is always true.
bool file_md5(const std::string& path, std::string& out);

#endif  // UPDATE_TRANSFER_MD5_H_
