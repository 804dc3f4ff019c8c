#include "net/ipc_msg.h"

#include <msgpack.h>

#include <cstdlib>
#include <cstring>

namespace zarn::net {
namespace {

// Reads an integer element as the wire puts it; any other form reads as zero.
std::uint64_t IntegerBits(const msgpack_object& object) {
  if (object.type == MSGPACK_OBJECT_POSITIVE_INTEGER) return object.via.u64;
  if (object.type == MSGPACK_OBJECT_NEGATIVE_INTEGER) {
    return static_cast<std::uint64_t>(object.via.i64);
  }
  return 0;
}

std::uint64_t BigEndian(const unsigned char* p, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | p[i];
  return value;
}

// Returns how many leading bytes of |bytes| the unpacker should see: everything up to the start
// of the first top-level object that cannot complete within the input because one of its
// containers announces more elements than there are bytes left (each needs one at least). The unpacker would never finish
// such an object, so the decoded record is the same either way, but it sets aside memory for all
// announced elements as soon as it reads a container's header, and five bytes can announce four
// billion of them.
std::size_t DecodablePrefix(const char* bytes, std::size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t pos = 0;
  std::size_t object_start = 0;
  std::uint64_t pending = 0;  // objects still to read in the current top-level object
  while (pos < length) {
    if (pending == 0) {
      object_start = pos;
      pending = 1;
    }
    unsigned char head = p[pos++];
    std::uint64_t skip = 0;      // bytes after the header
    std::uint64_t children = 0;  // objects inside
    int size_bytes = 0;          // width of a length or count that follows the head
    int extra = 0;               // an ext type byte
    bool is_count = false;
    bool pairs = false;
    if (head <= 0x7f || head >= 0xe0 || head == 0xc0 || head == 0xc2 || head == 0xc3) {
    } else if (head <= 0x8f) {
      children = 2u * (head & 0x0f);
    } else if (head <= 0x9f) {
      children = head & 0x0f;
    } else if (head <= 0xbf) {
      skip = head & 0x1f;
    } else if (head == 0xc1) {
      return length;  // the unpacker stops here with an error by itself
    } else if (head >= 0xc4 && head <= 0xc6) {
      size_bytes = 1 << (head - 0xc4);
    } else if (head >= 0xc7 && head <= 0xc9) {
      size_bytes = 1 << (head - 0xc7);
      extra = 1;
    } else if (head == 0xca) {
      skip = 4;
    } else if (head == 0xcb) {
      skip = 8;
    } else if (head >= 0xcc && head <= 0xcf) {
      skip = 1u << (head - 0xcc);
    } else if (head >= 0xd0 && head <= 0xd3) {
      skip = 1u << (head - 0xd0);
    } else if (head >= 0xd4 && head <= 0xd8) {
      skip = 1 + (1u << (head - 0xd4));
    } else if (head >= 0xd9 && head <= 0xdb) {
      size_bytes = 1 << (head - 0xd9);
    } else if (head == 0xdc || head == 0xdd) {
      size_bytes = head == 0xdc ? 2 : 4;
      is_count = true;
    } else {  // 0xde, 0xdf
      size_bytes = head == 0xde ? 2 : 4;
      is_count = true;
      pairs = true;
    }
    if (size_bytes != 0) {
      if (length - pos < static_cast<std::size_t>(size_bytes)) return object_start;
      std::uint64_t n = BigEndian(p + pos, size_bytes);
      pos += size_bytes;
      if (is_count) {
        children = pairs ? 2 * n : n;
      } else {
        skip = n + extra;
      }
    }
    if (skip > length - pos) return object_start;
    pos += skip;
    // Every object still owed needs at least one byte of what is left.
    pending = pending - 1 + children;
    if (pending > length - pos) return object_start;
  }
  return pending == 0 ? length : object_start;
}

void StoreElement(int number, const msgpack_object& object, tagIPCMsg* msg) {
  switch (number) {
    case 1:
      msg->type = static_cast<std::int32_t>(static_cast<std::uint32_t>(IntegerBits(object)));
      break;
    case 2:
      // The bin element alone decides dataSize (see StoreElement case 3); this element is only
      // a copy of it on the wire.
      break;
    case 3: {
      if (object.type != MSGPACK_OBJECT_BIN || object.via.bin.size == 0) break;
      char* data = static_cast<char*>(std::malloc(object.via.bin.size));
      if (data == nullptr) break;
      std::memcpy(data, object.via.bin.ptr, object.via.bin.size);
      msg->data = data;
      msg->dataSize = object.via.bin.size;
      break;
    }
    case 4:
      msg->value = static_cast<std::int64_t>(IntegerBits(object));
      break;
    case 5: {
      std::memset(msg->senderPipe, 0, sizeof(msg->senderPipe));
      if (object.type != MSGPACK_OBJECT_STR) break;
      std::size_t size = object.via.str.size;
      if (size > sizeof(msg->senderPipe) - 1) size = sizeof(msg->senderPipe) - 1;
      if (size != 0) std::memcpy(msg->senderPipe, object.via.str.ptr, size);
      break;
    }
    default:
      break;
  }
}

}  // namespace

char* PackIPCMsg(const tagIPCMsg& msg, std::size_t* length) {
  *length = 0;
  msgpack_sbuffer buffer;
  msgpack_sbuffer_init(&buffer);
  msgpack_packer packer;
  msgpack_packer_init(&packer, &buffer, msgpack_sbuffer_write);

  std::uint32_t data_size = msg.data != nullptr ? msg.dataSize : 0;
  std::size_t pipe_length = strnlen(msg.senderPipe, sizeof(msg.senderPipe) - 1);
  bool ok = msgpack_pack_int32(&packer, msg.type) == 0 &&
            msgpack_pack_uint32(&packer, data_size) == 0 &&
            msgpack_pack_bin(&packer, data_size) == 0 &&
            msgpack_pack_bin_body(&packer, msg.data, data_size) == 0 &&
            msgpack_pack_int64(&packer, msg.value) == 0 &&
            msgpack_pack_str(&packer, pipe_length) == 0 &&
            msgpack_pack_str_body(&packer, msg.senderPipe, pipe_length) == 0;

  char* result = ok ? static_cast<char*>(std::malloc(buffer.size + 1)) : nullptr;
  if (result != nullptr) {
    if (buffer.size != 0) std::memcpy(result, buffer.data, buffer.size);
    result[buffer.size] = '\0';
    *length = buffer.size;
  }
  msgpack_sbuffer_destroy(&buffer);
  return result;
}

bool UnpackIPCMsg(const char* bytes, std::size_t length, tagIPCMsg* msg) {
  std::size_t usable = DecodablePrefix(bytes, length);
  msgpack_unpacker* unpacker = msgpack_unpacker_new(length);
  if (unpacker == nullptr) return false;
  if (msgpack_unpacker_buffer_capacity(unpacker) < length &&
      (!msgpack_unpacker_expand_buffer(unpacker, length) ||
       msgpack_unpacker_buffer_capacity(unpacker) < length)) {
    msgpack_unpacker_free(unpacker);
    return false;
  }
  std::memset(msg, 0, sizeof(*msg));
  if (usable != 0) std::memcpy(msgpack_unpacker_buffer(unpacker), bytes, usable);
  msgpack_unpacker_buffer_consumed(unpacker, usable);

  msgpack_unpacked unpacked;
  msgpack_unpacked_init(&unpacked);
  int count = 0;
  while (msgpack_unpacker_next(unpacker, &unpacked) == MSGPACK_UNPACK_SUCCESS) {
    ++count;
    StoreElement(count, unpacked.data, msg);
    // Each object's zone goes as soon as the object is stored; nothing refers to it afterwards.
    msgpack_unpacked_destroy(&unpacked);
  }
  msgpack_unpacked_destroy(&unpacked);
  msgpack_unpacker_free(unpacker);
  return true;
}

}  // namespace zarn::net
