/*
 * Tests PackIPCMsg and UnpackIPCMsg, which encode a tagIPCMsg as five consecutive MessagePack
 * elements: type, dataSize, the payload as bin, value and the sender pipe as str. Packing picks
 * the shortest form for each integer and length and returns a NUL-terminated buffer the caller
 * frees. Unpacking decodes as much as it can, keeps decoding past elements of the wrong form,
 * stops at a truncated or invalid element and returns true with every field it did not set zeroed.
 */
#include "net/ipc_msg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace zarn::net {
namespace {

// Turns spaced hex such as "01 cc" into the bytes 0x01 0xCC; spaces are skipped and the rest is
// read two digits at a time.
std::string Hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

tagIPCMsg Record(std::int32_t type, const std::string& payload, std::int64_t value,
                 const std::string& pipe) {
  tagIPCMsg msg;
  // Zeroing first leaves the pipe name NUL-terminated whenever it is shorter than the array.
  std::memset(&msg, 0, sizeof(msg));
  msg.type = type;
  msg.dataSize = static_cast<std::uint32_t>(payload.size());
  // The message points into |payload| without copying, so the string must outlive the returned
  // record.
  msg.data = payload.empty() ? nullptr : const_cast<char*>(payload.data());
  msg.value = value;
  std::memcpy(msg.senderPipe, pipe.data(), pipe.size());
  return msg;
}

TEST(PackIPCMsgTest, EncodesEachFieldInItsShortestForm) {
  struct Case {
    std::int32_t type;
    std::size_t payload_size;  // filled with 'x'; "a.mp4" when 5
    std::int64_t value;
    std::string pipe;          // 'p' * n when given as "#n"
    std::string head;          // hex before the payload bytes
    std::string tail;          // hex after them
  };
  // MessagePack picks forms by magnitude: 127 fits a positive fixint, 128 needs cc, 256 needs cd
  // and 65536 needs ce; the bin header follows the same steps (c4, c5, c6). Negative numbers use
  // e0 down to -32, then d0, d1, d2 and d3, and non-negative values use unsigned forms, so
  // 4294967295 is ce and one more is cf. A pipe of 31 characters fits a fixstr (bf); 32 needs d9
  // 20.
  const Case kCases[] = {
      {101, 0, 0, "", "65 00 c4 00", "00 a0"},
      {101, 0, -1, "", "65 00 c4 00", "ff a0"},
      {2, 0, 0, "", "02 00 c4 00", "00 a0"},
      {1, 5, 0, "cli", "01 05 c4 05", "00 a3"},
      {1, 127, 0, "", "01 7f c4 7f", "00 a0"},
      {1, 128, 0, "", "01 cc 80 c4 80", "00 a0"},
      {1, 255, 0, "", "01 cc ff c4 ff", "00 a0"},
      {1, 256, 0, "", "01 cd 01 00 c5 01 00", "00 a0"},
      {1, 65535, 0, "", "01 cd ff ff c5 ff ff", "00 a0"},
      {1, 65536, 0, "", "01 ce 00 01 00 00 c6 00 01 00 00", "00 a0"},
      {1, 0, 0, "#31", "01 00 c4 00", "00 bf"},
      {1, 0, 0, "#32", "01 00 c4 00", "00 d9 20"},
      {1, 0, 0, "#255", "01 00 c4 00", "00 d9 ff"},
      {1, 0, 4294967296LL, "", "01 00 c4 00", "cf 00 00 00 01 00 00 00 00 a0"},
      {1, 0, 4294967295LL, "", "01 00 c4 00", "ce ff ff ff ff a0"},
      {1, 0, -2147483649LL, "", "01 00 c4 00", "d3 ff ff ff ff 7f ff ff ff a0"},
      {1, 0, -2147483648LL, "", "01 00 c4 00", "d2 80 00 00 00 a0"},
      {1, 0, 127, "", "01 00 c4 00", "7f a0"},
      {1, 0, 128, "", "01 00 c4 00", "cc 80 a0"},
      {1, 0, -32, "", "01 00 c4 00", "e0 a0"},
      {1, 0, -33, "", "01 00 c4 00", "d0 df a0"},
      {1, 0, -129, "", "01 00 c4 00", "d1 ff 7f a0"},
      {1, 0, -32769, "", "01 00 c4 00", "d2 ff ff 7f ff a0"},
      {127, 0, 0, "", "7f 00 c4 00", "00 a0"},
      {128, 0, 0, "", "cc 80 00 c4 00", "00 a0"},
      {256, 0, 0, "", "cd 01 00 00 c4 00", "00 a0"},
      {65536, 0, 0, "", "ce 00 01 00 00 00 c4 00", "00 a0"},
      {-32, 0, 0, "", "e0 00 c4 00", "00 a0"},
      {-33, 0, 0, "", "d0 df 00 c4 00", "00 a0"},
      {-32769, 0, 0, "", "d2 ff ff 7f ff 00 c4 00", "00 a0"},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    std::string payload = c.payload_size == 5 ? "a.mp4" : std::string(c.payload_size, 'x');
    std::string pipe = c.pipe;
    if (!pipe.empty() && pipe[0] == '#') pipe = std::string(std::stoul(pipe.substr(1)), 'p');
    tagIPCMsg msg = Record(c.type, payload, c.value, pipe);

    // 99 is a value the call must overwrite with the real length.
    std::size_t length = 99;
    char* encoded = PackIPCMsg(msg, &length);
    ASSERT_NE(encoded, nullptr) << "case " << i;
    // The payload and pipe bytes are copied raw between the headers, so the expected text is the
    // headers plus those bytes.
    std::string expected = Hex(c.head) + payload + Hex(c.tail) + pipe;
    EXPECT_EQ(std::string(encoded, length), expected) << "case " << i;
    EXPECT_EQ(encoded[length], '\0') << "case " << i;

    tagIPCMsg decoded;
    ASSERT_TRUE(UnpackIPCMsg(encoded, length, &decoded)) << "case " << i;
    EXPECT_EQ(decoded.type, c.type) << "case " << i;
    EXPECT_EQ(decoded.value, c.value) << "case " << i;
    EXPECT_EQ(std::string(decoded.data ? decoded.data : "", decoded.dataSize), payload)
        << "case " << i;
    EXPECT_EQ(std::string(decoded.senderPipe), pipe) << "case " << i;
    // Both buffers are released with free, so packing and unpacking allocate with malloc.
    std::free(decoded.data);
    std::free(encoded);
  }
}

TEST(PackIPCMsgTest, NullPayloadIsEncodedEmptyAndLongPipeStopsAtTheArray) {
  tagIPCMsg msg = Record(1, "", 0, "");
  // A null data pointer is packed as an empty bin with dataSize 0, whatever dataSize claims.
  msg.dataSize = 10;  // no data behind it
  std::memset(msg.senderPipe, 'q', sizeof(msg.senderPipe));  // no terminator
  std::size_t length = 0;
  char* encoded = PackIPCMsg(msg, &length);
  ASSERT_NE(encoded, nullptr);
  // An unterminated pipe name is cut at 255 characters, written as a d9 ff header.
  EXPECT_EQ(std::string(encoded, length), Hex("01 00 c4 00 00 d9 ff") + std::string(255, 'q'));
  std::free(encoded);
}

TEST(UnpackIPCMsgTest, DecodesWhatItCanAndLeavesEveryOtherFieldZero) {
  struct Case {
    const char* name;
    std::string input;
    std::int32_t type;
    std::string data;
    std::int64_t value;
    std::string pipe;
  };
  // A complete record: type 1, dataSize 5, bin "a.mp4", value 0 and pipe "cli".
  const std::string full = Hex("01 05 c4 05 61 2e 6d 70 34 00 a3 63 6c 69");
  // dataSize always follows the bin actually decoded, never the declared count; the first case
  // fails with a mismatch because "short: two elements" expects 0 despite 05. Of the listed cases,
  // an invalid byte (c1) or a cut-off element ends decoding, while a well-formed element of the
  // wrong kind (str for bin, nil, true, a float) leaves its field zero and decoding goes on. Types
  // wider than 32 bits keep their low 32 bits, so 0x100000005 gives 5 and uint32 max gives -1.
  // Anything after the five elements, even a bogus array header, is ignored.
  const Case kCases[] = {
      {"zero length", "", 0, "", 0, ""},
      {"whole record", full, 1, "a.mp4", 0, "cli"},
      {"extra elements ignored", full + Hex("01 c4 01 41 93 01 02 03"), 1, "a.mp4", 0, "cli"},
      {"short: two elements", Hex("01 05"), 1, "", 0, ""},
      {"short: bin cut off", Hex("01 05 c4 05 61 2e"), 1, "", 0, ""},
      {"short: four elements", Hex("65 00 c4 00 2a"), 101, "", 42, ""},
      {"invalid first byte", Hex("c1 01 02"), 0, "", 0, ""},
      {"invalid after two", Hex("01 05 c1 c4 05 61 2e 6d 70 34"), 1, "", 0, ""},
      {"dataSize larger than bin", Hex("01 09 c4 02 61 62 07 a0"), 1, "ab", 7, ""},
      {"dataSize smaller than bin", Hex("01 01 c4 03 61 00 62 07 a0"), 1, std::string("a\0b", 3),
       7, ""},
      {"payload as str, not bin", Hex("01 02 a2 68 69 05 a1 78"), 1, "", 5, "x"},
      {"wrong forms", Hex("a1 78 c0 c3 cb 3f f0 00 00 00 00 00 00 01"), 0, "", 0, ""},
      {"pipe name as bin", Hex("01 00 c4 00 00 c4 02 61 62"), 1, "", 0, ""},
      {"pipe name of 300", Hex("01 00 c4 00 00 da 01 2c") + std::string(300, 'p'), 1, "", 0,
       std::string(255, 'p')},
      {"type wider than 32 bits", Hex("cf 00 00 00 01 00 00 00 05 00 c4 00 00 a0"), 5, "", 0,
       ""},
      {"type uint32 max", Hex("ce ff ff ff ff 00 c4 00 00 a0"), -1, "", 0, ""},
      {"type int32 min", Hex("d2 80 00 00 00 00 c4 00 00 a0"), INT32_MIN, "", 0, ""},
      {"value uint64 max", Hex("01 00 c4 00 cf ff ff ff ff ff ff ff ff a0"), 1, "", -1, ""},
      {"array header claims more", Hex("01 00 c4 00 00 a0 dd 7f ff ff ff"), 1, "", 0, ""},
  };
  for (const Case& c : kCases) {
    tagIPCMsg msg;
    // 0x5A in every byte makes any field the call fails to reset show up in the checks.
    std::memset(&msg, 0x5a, sizeof(msg));  // stale content must not survive
    ASSERT_TRUE(UnpackIPCMsg(c.input.data(), c.input.size(), &msg)) << c.name;
    EXPECT_EQ(msg.type, c.type) << c.name;
    EXPECT_EQ(msg.dataSize, c.data.size()) << c.name;
    EXPECT_EQ(msg.data == nullptr, c.data.empty()) << c.name;
    if (msg.data != nullptr) {
      EXPECT_EQ(std::string(msg.data, msg.dataSize), c.data) << c.name;
    }
    EXPECT_EQ(msg.value, c.value) << c.name;
    EXPECT_EQ(std::string(msg.senderPipe), c.pipe) << c.name;
    // Every byte of the pipe array after the name must be zero, not just the one that ends it.
    EXPECT_EQ(std::string(msg.senderPipe, 256).find_first_not_of('\0', c.pipe.size()),
              std::string::npos)
        << c.name;
    std::free(msg.data);
  }
}

}  // namespace
}  // namespace zarn::net
