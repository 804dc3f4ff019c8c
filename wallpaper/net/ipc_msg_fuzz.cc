// libFuzzer entry for the record decoder: any byte run must decode into a well-formed record,
// and that record must survive an encode / decode round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/ipc_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  zarn::net::tagIPCMsg msg;
  if (!zarn::net::UnpackIPCMsg(reinterpret_cast<const char*>(bytes), size, &msg)) return 0;
  if ((msg.data == nullptr) != (msg.dataSize == 0)) std::abort();
  if (msg.senderPipe[255] != '\0') std::abort();
  // Touch every payload byte so that a short allocation shows.
  unsigned sum = 0;
  for (std::uint32_t i = 0; i < msg.dataSize; ++i) sum += static_cast<unsigned char>(msg.data[i]);
  if (sum > 255u * msg.dataSize) std::abort();

  std::size_t length = 0;
  char* encoded = zarn::net::PackIPCMsg(msg, &length);
  if (encoded == nullptr) std::abort();
  zarn::net::tagIPCMsg again;
  if (!zarn::net::UnpackIPCMsg(encoded, length, &again)) std::abort();
  std::size_t pipe_length = strnlen(msg.senderPipe, 256);
  if (again.type != msg.type || again.value != msg.value || again.dataSize != msg.dataSize ||
      (msg.dataSize != 0 && std::memcmp(again.data, msg.data, msg.dataSize) != 0) ||
      std::strncmp(again.senderPipe, msg.senderPipe, 256) != 0 ||
      again.senderPipe[pipe_length] != '\0') {
    std::abort();
  }
  std::free(encoded);
  std::free(again.data);
  std::free(msg.data);
  return 0;
}
