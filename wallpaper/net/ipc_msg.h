#ifndef WALLPAPER_NET_IPC_MSG_H_
#define WALLPAPER_NET_IPC_MSG_H_

#include <cstddef>
#include <cstdint>

namespace zarn::net {

// Message kinds carried in tagIPCMsg::type.
enum : std::int32_t {
  IPC_MSG_START_WALLPAPER = 1,  // client to host: start the wallpaper at the path in data
  IPC_MSG_STOP_WALLPAPER = 2,   // client to host: stop the wallpaper
  IPC_MSG_START_RESULT = 101,   // host to client: value holds the engine's result
};

// The one record of the command pipe. A record filled by UnpackIPCMsg owns its payload, which
// was allocated with malloc and is released with free() by whoever received the record.
struct tagIPCMsg {
  std::int32_t type;
  std::uint32_t dataSize;  // length of the payload in bytes
  char* data;              // the payload (not NUL-terminated), null when there is none
  std::int64_t value;
  char senderPipe[256];    // base name of the sender's own pipe, NUL-terminated; empty: no reply
};

// Encodes |msg| as five MessagePack objects (type, dataSize, payload as bin, value, senderPipe as
// str), each integer in its shortest form. Returns a malloc'd buffer one byte longer than the
// encoding, the extra byte a NUL that is not part of the message, and stores the encoded length
// in |*length|. A null |data| is encoded as an empty payload; a
// senderPipe without a NUL in its first 255 characters is cut there. Returns null (and length 0) only
// when memory runs out.
char* PackIPCMsg(const tagIPCMsg& msg, std::size_t* length);

// Decodes the objects found in |bytes| into |*msg|. The record is first cleared, so every field
// that no element fills is zero. Element 3 (bin) decides the payload: |data| gets a malloc'd copy
// and |dataSize| its length, whatever element 2 says, so dataSize always matches data. An element
// of an unexpected MessagePack form leaves its field zero. A senderPipe longer than 255 bytes is
// cut to 255. Objects after the fifth are ignored; decoding stops at the first incomplete or
// malformed object. Returns false, leaving |*msg| untouched, only when the decoder cannot take
// the input; true otherwise. Safe to call from any thread.
bool UnpackIPCMsg(const char* bytes, std::size_t length, tagIPCMsg* msg);

}  // namespace zarn::net

#endif  // WALLPAPER_NET_IPC_MSG_H_
